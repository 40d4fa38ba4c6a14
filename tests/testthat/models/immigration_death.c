/*
 * Immigration-death: one species X, state (phi, V, m), neq = 3.
 *
 *     0 -> X    rate par[0]           zero order (immigration)
 *     X -> 0    rate par[1] * phi     first order (death)
 *
 * Linear, so the LNA moments are the exact ones and have closed forms:
 * phi' = k1 - k2 phi, V' = -2 k2 V + k1 + k2 phi, m' = -k2 m.
 */
#include "lna_moments.h"

void immigration_death(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    const double k1 = par[0], k2 = par[1];
    const double phi = y[0];

    ydot[0] = k1 - k2 * phi;

    const double jac[1] = {-k2};
    const double diffusion[1] = {k1 + k2 * phi};
    lna_fluctuations(1, jac, diffusion, y, ydot);
}
