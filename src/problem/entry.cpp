// The .Call entry points of the likelihood problem.
//
//   .Call(C_tovi_problem_new, model, jacobian, autonomous, npar, neq,
//         system_size, rtol, atol, series, stride, method, constants)
//       The problem as an external pointer (tag "tovi_likelihood_problem",
//       freed by its finalizer). series is a list of double vectors, each
//       holding the rows of one series one after the other (stride doubles
//       a row: the time, then the counts of the stride - 1 species);
//       jacobian is NULL or the address of the model's analytic Jacobian,
//       with which the LNA is integrated in its block structure; autonomous
//       (TRUE or FALSE) says that the model's equations do not read the
//       time, so that intervals of equal length may share one solver run.
//       constants is NULL, or a list of one double vector per series, all
//       of one length: the series' constants (the totals of the model's
//       conservation laws), which follow the npar parameters of a point in
//       the parameter array the model receives.
//
//   .Call(C_tovi_problem_loglik, problem, points, threads, strict, max_steps)
//       The log-likelihood at every column of points (a double matrix with
//       npar rows, or a vector of npar values for one point), the natural-
//       scale parameters of the native methods, on up to threads threads.
//       strict TRUE: the first point that cannot be evaluated ends the call
//       with the library's error, as calclik does; the solver's messages of
//       the points before are written to the console, series after series
//       as calclik writes them (while the console is captured, so is the
//       method announcement calclik prints). strict FALSE: nothing is
//       written; a point that cannot be evaluated is NaN, attribute
//       "errors" (NA for the others) gives the library's message, and
//       attribute "outcome" the outcome of every point as data: its status,
//       the facts of a failed integration, its solver steps and right-hand-
//       side calls, and the solver's messages (point_results.h). strict
//       NA: nothing is written; the values when every point has one and the
//       solver had nothing to say, else NULL. max_steps is NULL (the
//       solver's limit of 8500 steps a run) or the solver steps one point's
//       evaluation may take over all its intervals, shared out over the
//       pieces of the series by their intervals: a point that needs more
//       fails with status "budget".
//
//   .Call(C_tovi_problem_ready, problem)
//       TRUE when problem is a live problem pointer; FALSE for one that
//       lost its address (saved and restored, or sent to another process).

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "arguments.h"
#include "boundary.h"
#include "external_pointer.h"
#include "likelihood_methods.h"
#include "point_results.h"
#include "problem.h"

namespace tovi {

namespace {

const OwnedPointer<LikelihoodProblem>& problem_pointer()
{
    static const OwnedPointer<LikelihoodProblem> kind(
        "tovi_likelihood_problem", "a likelihood problem made by tovi_problem_new");
    return kind;
}

std::unique_ptr<LikelihoodProblem> build_problem(SEXP model, SEXP jacobian, SEXP autonomous,
                                                 SEXP npar, SEXP neq, SEXP system_size,
                                                 SEXP rtol, SEXP atol, SEXP series, SEXP stride,
                                                 SEXP method, SEXP constants)
{
    const ArgumentChecker check("tovi_problem_new");
    auto problem = std::make_unique<LikelihoodProblem>();

    problem->deriv = check.model(model, "model");
    problem->jacobian = check.lna_jacobian(jacobian, "jacobian");
    problem->autonomous = check.logical_flag(autonomous, "autonomous");

    problem->npar = check.integer_scalar(npar, "npar");
    if (problem->npar < 0)
        check.fail("'npar' must be at least 0, not %d", problem->npar);

    problem->system_size = check.system_size(system_size, "system_size");
    problem->rtol = check.tolerance(rtol, "rtol");
    problem->atol = check.tolerance(atol, "atol");

    problem->stride = check.stride(stride, "stride");
    problem->n = problem->stride - 1;
    problem->neq = check.lna_state_length(check.integer_scalar(neq, "neq"), "neq",
                                          problem->stride);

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
    if (constants != R_NilValue) {
        if (TYPEOF(constants) != VECSXP || XLENGTH(constants) != count)
            check.fail("'constants' must be NULL or a list of %lld double vectors, one per "
                       "series", static_cast<long long>(count));
        for (R_xlen_t s = 0; s < count; ++s) {
            SEXP values = VECTOR_ELT(constants, s);
            if (TYPEOF(values) != REALSXP)
                check.fail("'constants' element %lld must be a double vector",
                           static_cast<long long>(s + 1));
            if (s == 0) {
                if (XLENGTH(values) > R_xlen_t(INT_MAX - problem->npar))
                    check.fail("'constants' element 1 has more values than the library can index");
                problem->nconstant = static_cast<int>(XLENGTH(values));
            } else if (XLENGTH(values) != problem->nconstant) {
                check.fail("'constants' element %lld has %lld values, but element 1 has %d",
                           static_cast<long long>(s + 1), static_cast<long long>(XLENGTH(values)),
                           problem->nconstant);
            }
            for (R_xlen_t k = 0; k < XLENGTH(values); ++k) {
                if (!std::isfinite(REAL(values)[k]))
                    check.fail("'constants' element %lld must hold finite values",
                               static_cast<long long>(s + 1));
            }
            data_series[static_cast<std::size_t>(s)].constants.assign(
                REAL(values), REAL(values) + XLENGTH(values));
        }
    }
    problem->cut_into_pieces(std::move(data_series));

    // The R thread's worker, made now so that a first evaluation finds it.
    problem->reserve_workers(1);
    return problem;
}

}  // namespace

}  // namespace tovi

extern "C" SEXP tovi_problem_new(SEXP model, SEXP jacobian, SEXP autonomous, SEXP npar,
                                 SEXP neq, SEXP system_size, SEXP rtol, SEXP atol,
                                 SEXP series, SEXP stride, SEXP method, SEXP constants)
{
    return tovi::problem_pointer().make([&] {
        return tovi::build_problem(model, jacobian, autonomous, npar, neq, system_size, rtol,
                                   atol, series, stride, method, constants);
    });
}

extern "C" SEXP tovi_problem_ready(SEXP pointer)
{
    return Rf_ScalarLogical(tovi::problem_pointer().ready(pointer) ? TRUE : FALSE);
}

extern "C" SEXP tovi_problem_loglik(SEXP pointer, SEXP points, SEXP threads, SEXP strict,
                                    SEXP max_steps)
{
    using namespace tovi;
    LikelihoodProblem* problem = nullptr;
    int count = 0;
    int thread_count = 1;
    ReportMode mode = ReportMode::strict;
    guard([&] {
        const ArgumentChecker check("tovi_problem_loglik");
        problem = &problem_pointer().checked(check, pointer);
        count = checked_point_count(check, points, problem->npar);
        thread_count = checked_threads(check, threads);
        mode = report_mode(check, strict);
        problem->max_steps = checked_step_budget(check, max_steps);
    });

    const PointOutcomes results{problem->outcomes, problem->first_piece, problem->failure_text,
                                problem->busy,
                                problem->npar, problem->method, false, nullptr};
    return point_logliks("tovi_problem_loglik", results, REAL(points), count, mode,
                         [&] { evaluate_points(*problem, REAL(points), count, thread_count); });
}
