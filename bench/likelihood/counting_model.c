/*
 * The Lotka-Volterra LNA equations of the bundled example, with a counter of
 * evaluations, and a timing loop over the bare derivative function. The
 * likelihood benchmark uses both to tell how much of an evaluation is spent
 * in the model itself.
 */
#include <time.h>

#include <R.h>
#include <Rinternals.h>

static long evaluations = 0;

void lotka_volterra(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    ++evaluations;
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
        lotka_volterra(&neq, &t, y, ydot, REAL(parameters));
        checksum += ydot[0];
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    evaluations = 0;
    if (checksum == 12345.678)
        Rprintf("");
    return ScalarReal((double) (end.tv_sec - start.tv_sec) +
                      1e-9 * (double) (end.tv_nsec - start.tv_nsec));
}
