/*
 * The Lotka-Volterra LNA equations of the bundled example
 * (tests/testthat/models/lotka_volterra.c), with a counter of evaluations, and a
 * timing loop over the bare derivative function. The
 * likelihood benchmark uses both to tell how much of an evaluation is spent
 * in the model itself.
 */
#include <time.h>

#include <R.h>
#include <Rinternals.h>

static long evaluations = 0;

/* The example model itself, renamed, wrapped by a counting twin below. */
#define lotka_volterra lotka_volterra_model
#include "lotka_volterra.c"
#undef lotka_volterra

void lotka_volterra(int* neq, double* t, double* y, double* ydot, double* par)
{
    ++evaluations;
    lotka_volterra_model(neq, t, y, ydot, par);
}

/* Returns the number of evaluations since the last call and resets it. */
SEXP take_evaluations(void)
{
    SEXP result = ScalarReal((double) evaluations);
    evaluations = 0;
    return result;
}

/* Seconds for `count` evaluations at a typical state. */
SEXP time_evaluations(SEXP count, SEXP parameters)
{
    double y[7] = {0.6, 1.0, 0.01, -0.002, 0.02, 0.001, -0.001};
    double ydot[7];
    int neq = 7;
    double t = 0.0;
    const long n = (long) REAL(count)[0];
    double checksum = 0.0;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < n; ++i) {
        y[0] = 0.6 + 1e-9 * (double) (i & 7);
        lotka_volterra_model(&neq, &t, y, ydot, REAL(parameters));
        checksum += ydot[0];
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    evaluations = 0;
    if (checksum == 12345.678)
        Rprintf("");
    return ScalarReal((double) (end.tv_sec - start.tv_sec) +
                      1e-9 * (double) (end.tv_nsec - start.tv_nsec));
}
