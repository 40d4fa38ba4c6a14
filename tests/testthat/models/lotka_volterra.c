/*
 * Lotka-Volterra: prey X1 and predator X2, state
 * (phi1, phi2, V11, V12, V22, m1, m2), neq = 7.
 *
 *     X1 -> 2 X1         rate par[0] * phi1          first order (prey birth)
 *     X1 + X2 -> 2 X2    rate par[1] * phi1 * phi2   second order (predation)
 *     X2 -> 0            rate par[2] * phi2          first order (predator death)
 *
 * The predation makes the macroscopic equations nonlinear, so the LNA
 * covariance depends on the path phi takes.
 */
#include "lna_moments.h"

void lotka_volterra(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    const double c1 = par[0], c2 = par[1], c3 = par[2];
    const double x1 = y[0], x2 = y[1];
    const double birth = c1 * x1, predation = c2 * x1 * x2, death = c3 * x2;

    ydot[0] = birth - predation;
    ydot[1] = predation - death;

    const double jac[4] = {
        c1 - c2 * x2, -c2 * x1,
        c2 * x2,      c2 * x1 - c3,
    };
    /* Stoichiometry columns (1, 0), (-1, 1), (0, -1). */
    const double diffusion[4] = {
        birth + predation, -predation,
        -predation,        predation + death,
    };
    lna_fluctuations(2, jac, diffusion, y, ydot);
}
