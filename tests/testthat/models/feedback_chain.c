/*
 * A chain with feedback: species A, B, C, state
 * (phiA, phiB, phiC, VAA, VAB, VAC, VBB, VBC, VCC, mA, mB, mC), neq = 12.
 *
 *     0 -> A        rate par[0]                zero order (immigration of A)
 *     A -> B        rate par[1] * phiA         first order
 *     B -> C        rate par[2] * phiB         first order
 *     C -> 0        rate par[3] * phiC         first order (degradation of C)
 *     A + C -> C    rate par[4] * phiA * phiC  second order (C removes A)
 *
 * With par[4] = 0 the network is linear; the last reaction couples the end of
 * the chain back to its start and makes it nonlinear.
 */
#include "lna_moments.h"

void feedback_chain(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    const double k1 = par[0], k2 = par[1], k3 = par[2], k4 = par[3], k5 = par[4];
    const double a = y[0], b = y[1], c = y[2];
    const double in = k1, ab = k2 * a, bc = k3 * b, out = k4 * c, removal = k5 * a * c;

    ydot[0] = in - ab - removal;
    ydot[1] = ab - bc;
    ydot[2] = bc - out;

    const double jac[9] = {
        -k2 - k5 * c, 0.0, -k5 * a,
        k2,           -k3, 0.0,
        0.0,          k3,  -k4,
    };
    /* Stoichiometry columns (1,0,0), (-1,1,0), (0,-1,1), (0,0,-1), (-1,0,0). */
    const double diffusion[9] = {
        in + ab + removal, -ab,      0.0,
        -ab,               ab + bc,  -bc,
        0.0,               -bc,      bc + out,
    };
    lna_fluctuations(3, jac, diffusion, y, ydot);
}
