// The points' log-likelihoods from the outcomes of their pieces, as the
// likelihood problems' entry points return them (point_results.h).

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "boundary.h"
#include "host.h"
#include "model_context.h"
#include "point_results.h"
#include "solver.h"

namespace tovi {

namespace {

void print_parameters(const double* theta, int npar)
{
    console_printf("Thetas:\n");
    for (int i = 0; i < npar; ++i)
        console_printf("  %f\n", theta[i]);
}

void report_lines(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return;
    std::vector<std::string> copy = lines;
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

    // What the library would have printed for the failing point, line by
    // line.
    void failure_lines(const double* theta, std::vector<std::string>& lines) const
    {
        const int last = series_end();
        for (int s = 0; s < last; ++s) {
            const int failing = failing_piece(s);
            const int stop = failing >= 0 ? failing + 1 : end(s);
            for (int k = first(s); k < stop; ++k)
                lines.insert(lines.end(), piece(k).solver_lines.begin(),
                             piece(k).solver_lines.end());
            if (failing < 0)
                continue;
            const SeriesOutcome& outcome = piece(failing);
            if (!outcome.note.empty())
                lines.push_back("note: " + outcome.note);
            if (!outcome.failed) {
                lines.push_back("Thetas:");
                char value[64];
                for (int i = 0; i < results_.npar; ++i) {
                    std::snprintf(value, sizeof value, "  %f", theta[i]);
                    lines.push_back(value);
                }
            }
            return;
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
                announce_method(results_.announced_method);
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
                              : flag != 0 ? ReportMode::strict : ReportMode::lenient;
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
                   "column per point; it has %lld values", npar,
                   static_cast<long long>(XLENGTH(points)));
    return 1;
}

int checked_threads(const ArgumentChecker& check, SEXP threads)
{
    const int count = check.integer_scalar(threads, "threads");
    if (count < 1)
        check.fail("'threads' must be at least 1, not %d", count);
    return count;
}

SEXP point_logliks_of(const char* entry, const PointOutcomes& results, const double* theta,
                      int count, ReportMode mode, void (*evaluate)(void*), void* context)
{
    SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
    double* values = REAL(result);
    const int npar = results.npar;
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
            const double* at = theta + static_cast<std::ptrdiff_t>(p) * npar;
            if (mode == ReportMode::quiet) {
                if (!point.quiet_value(values[p])) {
                    any_failed = true;
                    return;
                }
            } else if (mode == ReportMode::lenient && point.first_failure() != nullptr) {
                // A failing point's lines travel with its error message.
                values[p] = R_NaN;
                any_failed = true;
            } else {
                values[p] = point.strict_value(at);
            }
        }
    });

    if (any_failed && mode == ReportMode::quiet) {
        UNPROTECT(1);
        return R_NilValue;
    }
    if (any_failed) {
        // Built from the outcomes, which the problem keeps: an R allocation
        // that fails here leaves nothing of C++ behind.
        SEXP errors = PROTECT(Rf_allocVector(STRSXP, count));
        SEXP lines = PROTECT(Rf_allocVector(VECSXP, count));
        std::vector<std::string>& text = results.failure_text;
        for (int p = 0; p < count; ++p) {
            const PointView point(results, p);
            const SeriesOutcome* failure = point.first_failure();
            if (failure == nullptr) {
                SET_STRING_ELT(errors, p, NA_STRING);
                SET_VECTOR_ELT(lines, p, Rf_allocVector(STRSXP, 0));
                continue;
            }
            SET_STRING_ELT(errors, p, Rf_mkChar(failure->error.c_str()));
            guard([&] {
                text.clear();
                point.failure_lines(theta + static_cast<std::ptrdiff_t>(p) * npar, text);
            });
            SEXP point_lines = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(text.size()));
            SET_VECTOR_ELT(lines, p, point_lines);
            for (std::size_t k = 0; k < text.size(); ++k)
                SET_STRING_ELT(point_lines, static_cast<R_xlen_t>(k), Rf_mkChar(text[k].c_str()));
        }
        Rf_setAttrib(result, Rf_install("errors"), errors);
        Rf_setAttrib(result, Rf_install("lines"), lines);
        UNPROTECT(2);
    }
    UNPROTECT(1);
    return result;
}

}  // namespace tovi
