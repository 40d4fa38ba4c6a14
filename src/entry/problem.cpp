// The .Call entry points of the likelihood problem.
//
//   .Call(C_tovi_problem_new, model, jacobian, autonomous, npar, neq,
//         system_size, rtol, atol, series, species, method, constants, inputs)
//       The problem as an external pointer (tag "tovi_likelihood_problem",
//       freed by its finalizer). series is a list with one entry per series,
//       a list of its T times (a double vector) and its counts (a double
//       matrix of T rows, a column a species, as R keeps them); species
//       (integers, one per species the LNA runs on) gives the column of the
//       counts that holds each of them; jacobian is NULL or the address of
//       the model's analytic Jacobian, with which the LNA is integrated in
//       its block structure; autonomous
//       (TRUE or FALSE) says that the model's equations do not read the
//       time, so that intervals of equal length may share one solver run.
//       constants is NULL, or a list of one double vector per series, all
//       of one length: the series' constants (the totals of the model's
//       conservation laws), which follow the npar parameters of a point in
//       the parameter array the model receives. The problem reads series
//       and constants where they are, and its pointer keeps them.
//       inputs is NULL, or a list of one list(breaks, numbers) per series:
//       the pieces of the series' inputs (input_pieces.h), whose numbers
//       follow the constants in the parameter array; every interval is
//       then integrated piece by piece, and autonomous TRUE says that the
//       equations do not read the time within a piece (no time, no
//       interpolated input).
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

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "entry/arguments.h"
#include "entry/external_pointer.h"
#include "entry/point_results.h"
#include "problem/likelihood_methods.h"
#include "problem/problem.h"
#include "support/boundary.h"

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
                                                 SEXP rtol, SEXP atol, SEXP series, SEXP species,
                                                 SEXP method, SEXP constants, SEXP inputs)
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

    if (TYPEOF(species) != INTSXP || XLENGTH(species) < 1)
        check.fail("'species' must be an integer vector of the columns of the counts that hold "
                   "the species, one per species");
    const int needed = check.lna_equations(static_cast<long long>(XLENGTH(species)), "'species'");
    problem->n = static_cast<int>(XLENGTH(species));
    problem->neq = check.integer_scalar(neq, "neq");
    if (problem->neq != needed)
        check.fail("'neq' is %d but %d species need n(n+5)/2 = %d equations", problem->neq,
                   problem->n, needed);

    problem->method = check.integer_scalar(method, "method");
    if (problem->method != method_molecules && problem->method != method_concentrations &&
        problem->method != method_by_interval && problem->method != method_non_restarting)
        check.fail("'method' must be one of the method codes 0, 1, 3 and 4, not %d",
                   problem->method);

    if (TYPEOF(series) != VECSXP)
        check.fail("'series' must be a list with a list of times and counts per series");
    const R_xlen_t count = XLENGTH(series);
    if (count < 1)
        check.fail("'series' must hold at least one series");
    std::vector<ObservedSeries> data_series(static_cast<std::size_t>(count));
    int columns = INT_MAX;  // the fewest columns of counts among the series
    for (R_xlen_t s = 0; s < count; ++s) {
        const long long which = static_cast<long long>(s + 1);
        SEXP one_series = VECTOR_ELT(series, s);
        if (TYPEOF(one_series) != VECSXP || XLENGTH(one_series) != 2)
            check.fail("'series' element %lld must be a list of its times and its counts", which);
        SEXP times = VECTOR_ELT(one_series, 0);
        SEXP counts = VECTOR_ELT(one_series, 1);
        if (TYPEOF(times) != REALSXP)
            check.fail("'series' element %lld: the times must be a double vector", which);
        if (XLENGTH(times) > R_xlen_t(INT_MAX))
            check.fail("'series' element %lld has more rows than the library can index", which);
        SEXP dims = Rf_getAttrib(counts, R_DimSymbol);
        if (TYPEOF(counts) != REALSXP || TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2 ||
            INTEGER(dims)[0] != XLENGTH(times))
            check.fail("'series' element %lld: the counts must be a double matrix with a row per "
                       "time (%lld)",
                       which, static_cast<long long>(XLENGTH(times)));
        columns = std::min(columns, INTEGER(dims)[1]);
        ObservedSeries& one = data_series[static_cast<std::size_t>(s)];
        one.nrows = static_cast<int>(XLENGTH(times));
        one.times = REAL(times);
        one.counts = REAL(counts);
        one.row_step = 1;
        one.column_step = one.nrows;
    }
    for (R_xlen_t j = 0; j < XLENGTH(species); ++j) {
        const int column = INTEGER(species)[j];
        if (column == NA_INTEGER || column < 1 || column > columns)
            check.fail("'species' element %lld must be a column of every series' counts (1 to %d)",
                       static_cast<long long>(j + 1), columns);
        problem->species_column.push_back(column - 1);
    }
    if (constants != R_NilValue) {
        if (TYPEOF(constants) != VECSXP || XLENGTH(constants) != count)
            check.fail("'constants' must be NULL or a list of %lld double vectors, one per "
                       "series",
                       static_cast<long long>(count));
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
            data_series[static_cast<std::size_t>(s)].constants = REAL(values);
        }
    }
    problem->inputs = check.series_input_pieces(inputs, count, problem->n);
    problem->ninput = problem->inputs.empty() ? 0 : problem->inputs.front().width;
    for (std::size_t s = 0; s < problem->inputs.size(); ++s) {
        if (!problem->inputs[s].empty())
            data_series[s].inputs = &problem->inputs[s];
    }
    problem->cut_into_pieces(data_series);

    // The R thread's worker, made now so that a first evaluation finds it.
    problem->reserve_workers(1);
    return problem;
}

}  // namespace

}  // namespace tovi

extern "C" SEXP tovi_problem_new(SEXP model, SEXP jacobian, SEXP autonomous, SEXP npar,
                                 SEXP neq, SEXP system_size, SEXP rtol, SEXP atol,
                                 SEXP series, SEXP species, SEXP method, SEXP constants,
                                 SEXP inputs)
{
    // The problem reads the series, their constants and their inputs in
    // place: the pointer keeps them for as long as it lives.
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(kept, 0, series);
    SET_VECTOR_ELT(kept, 1, constants);
    SET_VECTOR_ELT(kept, 2, inputs);
    SEXP pointer = tovi::problem_pointer().make(
        [&] {
            return tovi::build_problem(model, jacobian, autonomous, npar, neq, system_size, rtol,
                                       atol, series, species, method, constants, inputs);
        },
        kept);
    UNPROTECT(1);
    return pointer;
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
