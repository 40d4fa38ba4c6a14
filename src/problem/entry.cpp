// The .Call entry points of the likelihood problem.
//
//   .Call(C_tovi_problem_new, model, jacobian, autonomous, npar, neq,
//         system_size, rtol, atol, series, stride, method)
//       The problem as an external pointer (tag "tovi_likelihood_problem",
//       freed by its finalizer). series is a list of double vectors, each
//       holding the rows of one series one after the other (stride doubles
//       a row: the time, then the counts of the stride - 1 species);
//       jacobian is NULL or the address of the model's analytic Jacobian,
//       with which the LNA is integrated in its block structure; autonomous
//       (TRUE or FALSE) says that the model's equations do not read the
//       time, so that intervals of equal length may share one solver run.
//
//   .Call(C_tovi_problem_loglik, problem, points, threads, strict)
//       The log-likelihood at every column of points (a double matrix with
//       npar rows, or a vector of npar values for one point), the natural-
//       scale parameters of the native methods, on up to threads threads.
//       strict TRUE: the first point that cannot be evaluated ends the call
//       with the library's error, as calclik does. strict FALSE: such a
//       point is NaN, and attribute "errors" (NA for the others) gives the
//       library's message, attribute "lines" (a list) what the library would
//       have printed for it. The solver's messages of every other point
//       are written to the console, series after series as calclik writes
//       them, once the workers are done; while the console is captured, so
//       is the method announcement calclik prints. strict NA: nothing is
//       written; the values when every point has one and the solver had
//       nothing to say, else NULL (the caller evaluates again in one of
//       the other modes to learn why).
//
//   .Call(C_tovi_problem_ready, problem)
//       TRUE when problem is a live problem pointer; FALSE for one that
//       lost its address (saved and restored, or sent to another process).

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "arguments.h"
#include "boundary.h"
#include "model_context.h"
#include "problem.h"

namespace tovi {

namespace {

SEXP problem_tag()
{
    static SEXP tag = Rf_install("tovi_likelihood_problem");
    return tag;
}

void finalise_problem(SEXP pointer)
{
    delete static_cast<LikelihoodProblem*>(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

bool is_problem_pointer(SEXP value)
{
    return TYPEOF(value) == EXTPTRSXP && R_ExternalPtrTag(value) == problem_tag();
}

std::unique_ptr<LikelihoodProblem> build_problem(SEXP model, SEXP jacobian, SEXP autonomous,
                                                 SEXP npar, SEXP neq, SEXP system_size,
                                                 SEXP rtol, SEXP atol, SEXP series, SEXP stride,
                                                 SEXP method)
{
    const ArgumentChecker check("tovi_problem_new");
    auto problem = std::make_unique<LikelihoodProblem>();

    problem->deriv = check.model(model, "model");
    if (jacobian != R_NilValue) {
        // The check is that of any compiled model routine; the detour through
        // void* says that the change of function type is deliberate.
        void* address = reinterpret_cast<void*>(check.model(jacobian, "jacobian"));
        problem->jacobian = reinterpret_cast<lna_jacobian_fn>(address);
    }
    if (TYPEOF(autonomous) != LGLSXP || XLENGTH(autonomous) != 1 ||
        LOGICAL(autonomous)[0] == NA_LOGICAL)
        check.fail("'autonomous' must be TRUE or FALSE");
    problem->autonomous = LOGICAL(autonomous)[0] != 0;

    problem->npar = check.integer_scalar(npar, "npar");
    if (problem->npar < 0)
        check.fail("'npar' must be at least 0, not %d", problem->npar);

    model_context settings{};
    check_system_size(check, system_size, settings);
    check_tolerances(check, rtol, atol, settings);
    problem->system_size = settings.system_size;
    problem->rtol = settings.rtol;
    problem->atol = settings.atol;

    problem->stride = check.integer_scalar(stride, "stride");
    if (problem->stride < 2)
        check.fail("'stride' must be at least 2 (a time and one species), not %d",
                   problem->stride);
    problem->n = problem->stride - 1;
    const int needed = check.lna_equations(problem->n, "'stride'");
    problem->neq = check.integer_scalar(neq, "neq");
    if (problem->neq != needed)
        check.fail("'neq' is %d but %d species (stride %d) need n(n+5)/2 = %d equations",
                   problem->neq, problem->n, problem->stride, needed);

    problem->method = check.integer_scalar(method, "method");
    if (problem->method != method_molecules && problem->method != method_concentrations &&
        problem->method != method_by_interval && problem->method != method_non_restarting)
        check.fail("'method' must be one of the method codes 0, 1, 3 and 4, not %d",
                   problem->method);

    if (TYPEOF(series) != VECSXP)
        check.fail("'series' must be a list of double vectors, one per series");
    const R_xlen_t count = XLENGTH(series);
    if (count < 1)
        check.fail("'series' must hold at least one series");
    std::vector<ObservedSeries> data_series(static_cast<std::size_t>(count));
    for (R_xlen_t s = 0; s < count; ++s) {
        SEXP values = VECTOR_ELT(series, s);
        if (TYPEOF(values) != REALSXP)
            check.fail("'series' element %lld must be a double vector, one row of %d values "
                       "after the other", static_cast<long long>(s + 1), problem->stride);
        const R_xlen_t length = XLENGTH(values);
        if (length % problem->stride != 0)
            check.fail("'series' element %lld has %lld values, not a whole number of rows of "
                       "stride %d", static_cast<long long>(s + 1),
                       static_cast<long long>(length), problem->stride);
        if (length / problem->stride > R_xlen_t(INT_MAX))
            check.fail("'series' element %lld has more rows than the library can index",
                       static_cast<long long>(s + 1));
        ObservedSeries& one = data_series[static_cast<std::size_t>(s)];
        one.nrows = static_cast<int>(length / problem->stride);
        one.data.assign(REAL(values), REAL(values) + length);
    }
    problem->cut_into_pieces(std::move(data_series));

    // The R thread's worker, made now so that a first evaluation finds it.
    problem->reserve_workers(1);
    return problem;
}

LikelihoodProblem& checked_problem(const ArgumentChecker& check, SEXP pointer)
{
    if (!is_problem_pointer(pointer))
        check.fail("'problem' must be a likelihood problem made by tovi_problem_new");
    auto* problem = static_cast<LikelihoodProblem*>(R_ExternalPtrAddr(pointer));
    if (problem == nullptr)
        check.fail("'problem' is a null pointer (a problem saved and restored, or sent to "
                   "another process, must be made again)");
    return *problem;
}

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

// The piece whose failure a point reports for series s of the data, or -1
// when every piece has a value: the first that the solver failed on (an
// evaluation of the whole series ends there, whatever terms before it were
// undefined), else the first with an undefined term.
int failing_piece(const LikelihoodProblem& problem, int point, int s)
{
    const std::size_t pieces = problem.series.size();
    const int first = problem.first_piece[s];
    const int end = problem.first_piece[s + 1];
    int undefined = -1;
    for (int k = first; k < end; ++k) {
        const SeriesOutcome& outcome = problem.outcomes[point * pieces + k];
        if (outcome.failed)
            return k;
        if (undefined < 0 && !outcome.error.empty())
            undefined = k;
    }
    return undefined;
}

int data_series_count(const LikelihoodProblem& problem)
{
    return static_cast<int>(problem.first_piece.size()) - 1;
}

// The failing outcome of a point, or null when every series of it has a
// value.
const SeriesOutcome* first_failure(const LikelihoodProblem& problem, int point)
{
    for (int s = 0; s < data_series_count(problem); ++s) {
        const int k = failing_piece(problem, point, s);
        if (k >= 0)
            return &problem.outcomes[point * problem.series.size() + k];
    }
    return nullptr;
}

// What the library would have printed for the failing point, line by line.
void failure_lines(const LikelihoodProblem& problem, int point, const double* theta,
                   std::vector<std::string>& lines)
{
    for (int s = 0; s < data_series_count(problem); ++s) {
        const int failing = failing_piece(problem, point, s);
        const int end = failing >= 0 ? failing + 1 : problem.first_piece[s + 1];
        for (int k = problem.first_piece[s]; k < end; ++k) {
            const SeriesOutcome& outcome = problem.outcomes[point * problem.series.size() + k];
            lines.insert(lines.end(), outcome.solver_lines.begin(), outcome.solver_lines.end());
        }
        if (failing < 0)
            continue;
        const SeriesOutcome& outcome = problem.outcomes[point * problem.series.size() + failing];
        if (!outcome.note.empty())
            lines.push_back("note: " + outcome.note);
        if (!outcome.failed) {
            lines.push_back("Thetas:");
            char value[64];
            for (int i = 0; i < problem.npar; ++i) {
                std::snprintf(value, sizeof value, "  %f", theta[i]);
                lines.push_back(value);
            }
        }
        return;
    }
}

}  // namespace

}  // namespace tovi

extern "C" SEXP tovi_problem_new(SEXP model, SEXP jacobian, SEXP autonomous, SEXP npar,
                                 SEXP neq, SEXP system_size, SEXP rtol, SEXP atol,
                                 SEXP series, SEXP stride, SEXP method)
{
    using namespace tovi;
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, problem_tag(), R_NilValue));
    R_RegisterCFinalizerEx(pointer, finalise_problem, TRUE);
    guard([&] {
        std::unique_ptr<LikelihoodProblem> problem = build_problem(
            model, jacobian, autonomous, npar, neq, system_size, rtol, atol, series, stride,
            method);
        R_SetExternalPtrAddr(pointer, problem.release());
    });
    UNPROTECT(1);
    return pointer;
}

extern "C" SEXP tovi_problem_ready(SEXP pointer)
{
    const bool ready = tovi::is_problem_pointer(pointer) && R_ExternalPtrAddr(pointer) != nullptr;
    return Rf_ScalarLogical(ready ? TRUE : FALSE);
}

extern "C" SEXP tovi_problem_loglik(SEXP pointer, SEXP points, SEXP threads, SEXP strict)
{
    using namespace tovi;
    LikelihoodProblem* problem = nullptr;
    int count = 0;
    int thread_count = 1;
    enum class Mode { strict, lenient, quiet } mode = Mode::strict;
    guard([&] {
        const ArgumentChecker check("tovi_problem_loglik");
        problem = &checked_problem(check, pointer);
        if (TYPEOF(points) != REALSXP)
            check.fail("'points' must be a double matrix with one column per point, not %s",
                       Rf_isNull(points) ? "NULL" : "a vector of another type");
        SEXP dims = Rf_getAttrib(points, R_DimSymbol);
        if (dims != R_NilValue) {
            if (XLENGTH(dims) != 2 || INTEGER(dims)[0] != problem->npar)
                check.fail("'points' must have one row per parameter (%d), not %d",
                           problem->npar, INTEGER(dims)[0]);
            count = INTEGER(dims)[1];
        } else {
            if (XLENGTH(points) != problem->npar)
                check.fail("'points' must hold the %d parameters of one point, or be a matrix "
                           "with one column per point; it has %lld values", problem->npar,
                           static_cast<long long>(XLENGTH(points)));
            count = 1;
        }
        thread_count = check.integer_scalar(threads, "threads");
        if (thread_count < 1)
            check.fail("'threads' must be at least 1, not %d", thread_count);
        if (TYPEOF(strict) != LGLSXP || XLENGTH(strict) != 1)
            check.fail("'strict' must be TRUE, FALSE or NA");
        const int flag = LOGICAL(strict)[0];
        mode = flag == NA_LOGICAL ? Mode::quiet : flag != 0 ? Mode::strict : Mode::lenient;
    });

    SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
    double* values = REAL(result);
    const double* theta = REAL(points);
    const int npar = problem->npar;
    bool any_failed = false;
    guard([&] {
        begin_entry_call();
        // The R thread looks for interrupts while the workers run, and R may
        // run other code then (event handlers); none of it may evaluate the
        // problem whose work the workers are using.
        if (problem->busy)
            throw Error("tovi_problem_loglik: the problem is being evaluated already");
        struct Busy {
            bool& flag;
            explicit Busy(bool& f) : flag(f) { flag = true; }
            ~Busy() { flag = false; }
        } busy(problem->busy);
        evaluate_points(*problem, theta, count, thread_count);
        const std::size_t pieces = problem->series.size();
        if (mode == Mode::quiet) {
            for (int p = 0; p < count; ++p) {
                double total = 0.0;
                for (std::size_t k = 0; k < pieces; ++k) {
                    const SeriesOutcome& outcome = problem->outcomes[p * pieces + k];
                    if (outcome.failed || !outcome.error.empty() ||
                        !outcome.solver_lines.empty()) {
                        any_failed = true;
                        return;
                    }
                    total += outcome.value;
                }
                values[p] = total;
            }
            return;
        }
        for (int p = 0; p < count; ++p) {
            const double* at = theta + static_cast<std::ptrdiff_t>(p) * npar;
            // A failing point's lines travel with its error message.
            if (mode == Mode::lenient && first_failure(*problem, p) != nullptr) {
                values[p] = R_NaN;
                any_failed = true;
                continue;
            }
            double total = 0.0;
            for (int s = 0; s < data_series_count(*problem); ++s) {
                // What a call of calclik for the series would have shown to
                // the R layer's capture (and to a trace); a direct call
                // prints nothing of it.
                if (host_capturing())
                    announce_method(problem->method);
                const int failing = failing_piece(*problem, p, s);
                const int end = failing >= 0 ? failing + 1 : problem->first_piece[s + 1];
                for (int k = problem->first_piece[s]; k < end; ++k) {
                    const SeriesOutcome& outcome = problem->outcomes[p * pieces + k];
                    report_lines(outcome.solver_lines);
                    total += outcome.value;
                }
                if (failing >= 0) {
                    const SeriesOutcome& outcome = problem->outcomes[p * pieces + failing];
                    if (outcome.failed)
                        throw Error(outcome.error);
                    if (!outcome.note.empty())
                        host_note("%s", outcome.note.c_str());
                    print_parameters(at, npar);
                    throw Error(outcome.error);
                }
            }
            values[p] = total;
        }
    });

    if (any_failed && mode == Mode::quiet) {
        UNPROTECT(1);
        return R_NilValue;
    }
    if (any_failed) {
        // Built from the outcomes, which the problem keeps: an R allocation
        // that fails here leaves nothing of C++ behind.
        SEXP errors = PROTECT(Rf_allocVector(STRSXP, count));
        SEXP lines = PROTECT(Rf_allocVector(VECSXP, count));
        std::vector<std::string>& text = problem->failure_text;
        for (int p = 0; p < count; ++p) {
            const SeriesOutcome* failure = first_failure(*problem, p);
            if (failure == nullptr) {
                SET_STRING_ELT(errors, p, NA_STRING);
                SET_VECTOR_ELT(lines, p, Rf_allocVector(STRSXP, 0));
                continue;
            }
            SET_STRING_ELT(errors, p, Rf_mkChar(failure->error.c_str()));
            guard([&] {
                text.clear();
                failure_lines(*problem, p, theta + static_cast<std::ptrdiff_t>(p) * npar, text);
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
