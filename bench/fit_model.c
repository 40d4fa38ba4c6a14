/*
 * The Lotka-Volterra LNA equations of the fit benchmark, counting its calls
 * and the likelihood evaluations they belong to.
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

void lotka_volterra(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    ++calls;
    if (*t == t0 && (!started || last_time > t1))
        ++evaluations;
    started = 1;
    last_time = *t;

    const double c1 = par[0], c2 = par[1], c3 = par[2];
    const double phi1 = y[0], phi2 = y[1];
    const double v11 = y[2], v12 = y[3], v22 = y[4];
    const double m1 = y[5], m2 = y[6];

    const double birth = c1 * phi1;
    const double predation = c2 * phi1 * phi2;
    const double death = c3 * phi2;

    const double j11 = c1 - c2 * phi2, j12 = -c2 * phi1;
    const double j21 = c2 * phi2, j22 = c2 * phi1 - c3;

    ydot[0] = birth - predation;
    ydot[1] = predation - death;
    ydot[2] = 2.0 * (j11 * v11 + j12 * v12) + birth + predation;
    ydot[3] = j11 * v12 + j12 * v22 + j21 * v11 + j22 * v12 - predation;
    ydot[4] = 2.0 * (j21 * v12 + j22 * v22) + predation + death;
    ydot[5] = j11 * m1 + j12 * m2;
    ydot[6] = j21 * m1 + j22 * m2;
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
