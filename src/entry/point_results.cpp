// The points' log-likelihoods from the outcomes of their pieces, as the
// likelihood problems' entry points return them (point_results.h).

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "entry/point_results.h"
#include "problem/likelihood_methods.h"
#include "solver/solver.h"
#include "support/boundary.h"
#include "support/host.h"

namespace tovi {

namespace {

void print_parameters(const double* theta, int npar)
{
    console_printf("Thetas:\n");
    for (int i = 0; i < npar; ++i)
        console_printf("  %f\n", theta[i]);
}

void report_lines(const std::vector<SolverMessage>& messages)
{
    if (messages.empty())
        return;
    std::vector<SolverMessage> copy = messages;
    report_solver_messages(copy);
}

class PointView {
public:
    PointView(const PointOutcomes& results, int point)
        : results_(results), point_(point),
          pieces_(static_cast<int>(results.first_piece.back()))
    {
    }

    int series_count() const
    {
        const int all = static_cast<int>(results_.first_piece.size()) - 1;
        return results_.series_counted != nullptr ? results_.series_counted[point_] : all;
    }
    int first(int s) const { return results_.first_piece[s]; }
    int end(int s) const { return results_.first_piece[s + 1]; }
    const SeriesOutcome& piece(int k) const
    {
        return results_.outcomes[static_cast<std::size_t>(point_) * pieces_ + k];
    }

    // The piece whose failure the point reports for series s, or -1 when
    // every piece has a value: the first that the solver failed on (an
    // evaluation of the whole series ends there, whatever terms before it
    // were undefined), else the first with an undefined term.
    int failing_piece(int s) const
    {
        int undefined = -1;
        for (int k = first(s); k < end(s); ++k) {
            if (piece(k).failed)
                return k;
            if (undefined < 0 && !piece(k).error.empty())
                undefined = k;
        }
        return undefined;
    }

    // The series that count for the point: up to its last counted one, or
    // to the first whose sum makes the point -Inf where that ends it.
    int series_end() const
    {
        const int counted = series_count();
        if (!results_.ends_at_minus_infinity)
            return counted;
        double total = 0.0;
        for (int s = 0; s < counted; ++s) {
            for (int k = first(s); k < end(s); ++k)
                total += piece(k).value;
            if (total == -std::numeric_limits<double>::infinity())
                return s + 1;
        }
        return counted;
    }

    // The failing outcome of the point, or null when it has a value.
    const SeriesOutcome* first_failure() const
    {
        const int last = series_end();
        for (int s = 0; s < last; ++s) {
            const int k = failing_piece(s);
            if (k >= 0)
                return &piece(k);
        }
        return nullptr;
    }

    // The failing piece of the point and its series, or -1 for both when
    // the point has a value.
    int failing_series() const
    {
        const int last = series_end();
        for (int s = 0; s < last; ++s)
            if (failing_piece(s) >= 0)
                return s;
        return -1;
    }

    // Calls visit(message) for every solver message of the point that
    // counts, in the order the library writes them: the pieces of each
    // series up to its failing one, up to the first series that fails.
    template <typename Visit>
    void each_message(Visit&& visit) const
    {
        const int last = series_end();
        for (int s = 0; s < last; ++s) {
            const int failing = failing_piece(s);
            const int stop = failing >= 0 ? failing + 1 : end(s);
            for (int k = first(s); k < stop; ++k)
                for (const SolverMessage& message : piece(k).solver_lines)
                    visit(message);
            if (failing >= 0)
                return;
        }
    }

    // Steps, right-hand-side calls and stiff restarts of the pieces that
    // count for the point (those after a failure were run all the same).
    void counts(double& steps, double& rhs_calls, double& restarts) const
    {
        steps = rhs_calls = restarts = 0.0;
        const int last = series_count();
        for (int s = 0; s < last; ++s) {
            for (int k = first(s); k < end(s); ++k) {
                steps += static_cast<double>(piece(k).steps);
                rhs_calls += static_cast<double>(piece(k).rhs_calls);
                restarts += static_cast<double>(piece(k).stiff_restarts);
            }
        }
    }

    // The point's log-likelihood, its series' lines written as the library
    // writes them; its failure is thrown as the library's error.
    double strict_value(const double* theta) const
    {
        double total = 0.0;
        const int last = series_end();
        for (int s = 0; s < last; ++s) {
            // What a call of calclik for the series would have shown to the
            // R layer's capture (and to a trace); a direct call prints
            // nothing of it.
            if (results_.announced_method >= 0 && host_capturing())
                console_printf("%s", method_announcement(results_.announced_method));
            const int failing = failing_piece(s);
            const int stop = failing >= 0 ? failing + 1 : end(s);
            for (int k = first(s); k < stop; ++k) {
                report_lines(piece(k).solver_lines);
                total += piece(k).value;
            }
            if (failing >= 0) {
                const SeriesOutcome& outcome = piece(failing);
                if (outcome.failed && outcome.rate_law)
                    throw Error(outcome.error, outcome.fault);
                if (outcome.failed)
                    throw Error(outcome.error);
                if (!outcome.note.empty())
                    host_note("%s", outcome.note.c_str());
                print_parameters(theta, results_.npar);
                throw Error(outcome.error);
            }
        }
        return total;
    }

    // The point's log-likelihood when it has one and the solver had nothing
    // to say; false otherwise.
    bool quiet_value(double& value) const
    {
        double total = 0.0;
        const int last = series_end();
        for (int s = 0; s < last; ++s) {
            for (int k = first(s); k < end(s); ++k) {
                const SeriesOutcome& outcome = piece(k);
                if (outcome.failed || !outcome.error.empty() || !outcome.solver_lines.empty())
                    return false;
                total += outcome.value;
            }
        }
        value = total;
        return true;
    }

    // The point's log-likelihood when it has one, whatever the solver had
    // to say.
    void quiet_sum(double& value) const
    {
        double total = 0.0;
        const int last = series_end();
        for (int s = 0; s < last; ++s)
            for (int k = first(s); k < end(s); ++k)
                total += piece(k).value;
        value = total;
    }

private:
    const PointOutcomes& results_;
    const int point_;
    const int pieces_;
};

}  // namespace

ReportMode report_mode(const ArgumentChecker& check, SEXP strict)
{
    if (TYPEOF(strict) != LGLSXP || XLENGTH(strict) != 1)
        check.fail("'strict' must be TRUE, FALSE or NA");
    const int flag = LOGICAL(strict)[0];
    return flag == NA_LOGICAL ? ReportMode::quiet
           : flag != 0        ? ReportMode::strict
                              : ReportMode::data;
}

int checked_point_count(const ArgumentChecker& check, SEXP points, int npar)
{
    if (TYPEOF(points) != REALSXP)
        check.fail("'points' must be a double matrix with one column per point, not %s",
                   Rf_isNull(points) ? "NULL" : "a vector of another type");
    SEXP dims = Rf_getAttrib(points, R_DimSymbol);
    if (dims != R_NilValue) {
        if (XLENGTH(dims) != 2 || INTEGER(dims)[0] != npar)
            check.fail("'points' must have one row per parameter (%d), not %d", npar,
                       INTEGER(dims)[0]);
        return INTEGER(dims)[1];
    }
    if (XLENGTH(points) != npar)
        check.fail("'points' must hold the %d parameters of one point, or be a matrix with one "
                   "column per point; it has %lld values",
                   npar,
                   static_cast<long long>(XLENGTH(points)));
    return 1;
}

std::string failure_cause(const std::string& message)
{
    for (const char* tag : {"likelihood: ", "filter: "}) {
        const std::string prefix(tag);
        if (message.compare(0, prefix.size(), prefix) == 0)
            return message.substr(prefix.size());
    }
    return message;
}

long long checked_step_budget(const ArgumentChecker& check, SEXP max_steps)
{
    if (max_steps == R_NilValue)
        return -1;
    if ((TYPEOF(max_steps) != REALSXP && TYPEOF(max_steps) != INTSXP) || XLENGTH(max_steps) != 1)
        check.fail("'max_steps' must be NULL or one number");
    const double steps = Rf_asReal(max_steps);
    if (ISNAN(steps) || steps == R_PosInf)
        return -1;
    if (steps < 1)
        check.fail("'max_steps' must be at least 1, not %g", steps);
    return steps >= 1e15 ? -1 : static_cast<long long>(steps);
}

int checked_threads(const ArgumentChecker& check, SEXP threads)
{
    const int count = check.integer_scalar(threads, "threads");
    if (count < 1)
        check.fail("'threads' must be at least 1, not %d", count);
    return count;
}

namespace {

// A character element, NA for an empty text.
SEXP text_or_na(const std::string& text)
{
    return text.empty() ? NA_STRING : Rf_mkChar(text.c_str());
}

double or_na(double value) { return std::isnan(value) ? NA_REAL : value; }

// The outcome of every point as a list of columns, one element a point
// (see the entry points' documentation), built from the outcomes that the
// problem keeps.
SEXP point_outcomes(const PointOutcomes& results, int count)
{
    static const char* const names[] = {
        "status", "istate", "t_start", "t_reached", "t_asked", "h",
        "series", "time", "species", "steps", "rhs_calls",
        "stiff_restarts", "message", "note", "cause", "messages", "lines",
        "reaction", "value"};
    constexpr int columns = 19;
    const SEXPTYPE types[columns] = {STRSXP, INTSXP, REALSXP, REALSXP, REALSXP, REALSXP,
                                     INTSXP, REALSXP, INTSXP, REALSXP, REALSXP, REALSXP,
                                     STRSXP, STRSXP, STRSXP, VECSXP, VECSXP, INTSXP,
                                     REALSXP};
    SEXP list = PROTECT(Rf_allocVector(VECSXP, columns));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, columns));
    for (int c = 0; c < columns; ++c) {
        SET_STRING_ELT(list_names, c, Rf_mkChar(names[c]));
        SET_VECTOR_ELT(list, c, Rf_allocVector(types[c], count));
    }
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    const auto integer = [&](int c) { return INTEGER(VECTOR_ELT(list, c)); };
    const auto real = [&](int c) { return REAL(VECTOR_ELT(list, c)); };
    for (int p = 0; p < count; ++p) {
        const PointView point(results, p);
        const int series = point.failing_series();
        const SeriesOutcome* failure =
            series >= 0 ? &point.piece(point.failing_piece(series)) : nullptr;
        const bool ran = failure != nullptr && (failure->status == EvaluationStatus::solver ||
                                                failure->status == EvaluationStatus::budget ||
                                                failure->status == EvaluationStatus::aborted);
        const FailedRun none;
        const FailedRun& run = ran ? failure->run : none;
        SET_STRING_ELT(VECTOR_ELT(list, 0), p,
                       Rf_mkChar(evaluation_status_name(failure != nullptr
                                                            ? failure->status
                                                            : EvaluationStatus::ok)));
        integer(1)[p] = ran && !run.aborted ? run.istate : NA_INTEGER;
        real(2)[p] = or_na(run.t_start);
        real(3)[p] = or_na(run.t_reached);
        real(4)[p] = or_na(run.t_asked);
        real(5)[p] = or_na(run.h_last);
        integer(6)[p] = series >= 0 ? series + 1 : NA_INTEGER;
        real(7)[p] = failure != nullptr ? or_na(failure->time) : NA_REAL;
        integer(8)[p] = failure != nullptr && failure->species > 0 ? failure->species
                                                                   : NA_INTEGER;
        point.counts(real(9)[p], real(10)[p], real(11)[p]);
        // A rate law's failure: the reaction (1-based) and its rate, with
        // the time in "time".
        const bool rate_law = failure != nullptr && failure->rate_law;
        integer(17)[p] = rate_law ? failure->fault.reaction + 1 : NA_INTEGER;
        real(18)[p] = rate_law ? failure->fault.value : NA_REAL;
        SET_STRING_ELT(VECTOR_ELT(list, 12), p,
                       failure != nullptr ? text_or_na(failure->error) : NA_STRING);
        SET_STRING_ELT(VECTOR_ELT(list, 13), p,
                       failure != nullptr ? text_or_na(failure->note) : NA_STRING);
        guard([&] {
            results.text.clear();
            if (failure != nullptr)
                results.text.push_back(failure_cause(
                    failure->status == EvaluationStatus::undefined && !failure->note.empty()
                        ? failure->note
                        : failure->error));
        });
        SET_STRING_ELT(VECTOR_ELT(list, 14), p,
                       results.text.empty() ? NA_STRING : text_or_na(results.text[0]));
        SET_VECTOR_ELT(VECTOR_ELT(list, 15), p, message_columns([&](auto&& visit) {
                           point.each_message(visit);
                       }));
        guard([&] {
            results.text.clear();
            point.each_message([&](const SolverMessage& message) {
                append_message_lines(message, results.text);
            });
        });
        if (!results.text.empty()) {
            SEXP lines = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(results.text.size()));
            SET_VECTOR_ELT(VECTOR_ELT(list, 16), p, lines);
            for (std::size_t k = 0; k < results.text.size(); ++k)
                SET_STRING_ELT(lines, static_cast<R_xlen_t>(k),
                               Rf_mkChar(results.text[k].c_str()));
        }
    }
    UNPROTECT(2);
    return list;
}

}  // namespace

SEXP point_logliks_of(const char* entry, const PointOutcomes& results, const double* theta,
                      int count, ReportMode mode, void (*evaluate)(void*), void* context)
{
    SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
    double* values = REAL(result);
    bool any_failed = false;
    guard([&] {
        begin_entry_call();
        // The R thread looks for interrupts while the workers run, and R may
        // run other code then (event handlers); none of it may evaluate the
        // problem whose work the workers are using.
        if (results.busy)
            fail("%s: the problem is being evaluated already", entry);
        struct Busy {
            bool& flag;
            explicit Busy(bool& f) : flag(f) { flag = true; }
            ~Busy() { flag = false; }
        } busy(results.busy);
        evaluate(context);
        for (int p = 0; p < count; ++p) {
            const PointView point(results, p);
            const double* at = theta + static_cast<std::ptrdiff_t>(p) * results.npar;
            if (mode == ReportMode::quiet) {
                if (!point.quiet_value(values[p])) {
                    any_failed = true;
                    return;
                }
            } else if (mode == ReportMode::data) {
                if (point.first_failure() != nullptr) {
                    values[p] = R_NaN;
                    any_failed = true;
                } else {
                    point.quiet_sum(values[p]);
                }
            } else {
                values[p] = point.strict_value(at);
            }
        }
    });

    if (any_failed && mode == ReportMode::quiet) {
        UNPROTECT(1);
        return R_NilValue;
    }
    if (mode == ReportMode::data) {
        // Built from the outcomes, which the problem keeps: an R allocation
        // that fails here leaves nothing of C++ behind.
        Rf_setAttrib(result, Rf_install("outcome"), point_outcomes(results, count));
        if (any_failed) {
            SEXP errors = PROTECT(Rf_allocVector(STRSXP, count));
            for (int p = 0; p < count; ++p) {
                const SeriesOutcome* failure = PointView(results, p).first_failure();
                SET_STRING_ELT(errors, p,
                               failure != nullptr ? Rf_mkChar(failure->error.c_str()) : NA_STRING);
            }
            Rf_setAttrib(result, Rf_install("errors"), errors);
            UNPROTECT(1);
        }
    }
    UNPROTECT(1);
    return result;
}

}  // namespace tovi
