/*
 * The Lotka-Volterra LNA equations of the bundled example
 * (tests/testthat/models/lotka_volterra.c) for the fit benchmark, counting their
 * calls and the likelihood evaluations they belong to.
 *
 * Under the restarting methods every likelihood evaluation integrates the
 * intervals in row order, so it is the only thing that brings the time back
 * to the first row's time t0 after the solver has been past the second
 * row's time t1. A call at t0 that follows one at a time beyond t1 (or that
 * is the first call) therefore starts a new evaluation; calls at t0 within
 * the first interval (a retried first step) do not. The benchmark checks the
 * count against calclik, which makes exactly one evaluation per call.
 */
#include <R.h>
#include <Rinternals.h>

static double t0 = 0.0, t1 = 0.0;
static double last_time = 0.0;
static int started = 0;
static double calls = 0.0, evaluations = 0.0;

/* The example model itself, renamed, wrapped by a counting twin below. */
#define lotka_volterra lotka_volterra_model
#include "lotka_volterra.c"
#undef lotka_volterra

void lotka_volterra(int* neq, double* t, double* y, double* ydot, double* par)
{
    ++calls;
    if (*t == t0 && (!started || last_time > t1))
        ++evaluations;
    started = 1;
    last_time = *t;
    lotka_volterra_model(neq, t, y, ydot, par);
}

/* Sets the first two observation times and clears the counts. */
SEXP fit_model_reset(SEXP first, SEXP second)
{
    t0 = Rf_asReal(first);
    t1 = Rf_asReal(second);
    started = 0;
    calls = evaluations = 0.0;
    return R_NilValue;
}

/* c(evaluations, derivative calls) since the last reset. */
SEXP fit_model_counts(void)
{
    SEXP counts = Rf_allocVector(REALSXP, 2);
    REAL(counts)[0] = evaluations;
    REAL(counts)[1] = calls;
    return counts;
}
