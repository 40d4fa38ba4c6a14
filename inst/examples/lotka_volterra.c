/*
 * The LNA equations of a Lotka-Volterra predator-prey network, in the
 * derivative-function form tovi integrates:
 *
 *     void lotka_volterra(int* neq, double* t, double* y, double* ydot, double* par)
 *
 * Reactions, with rates on the concentration scale:
 *
 *     prey -> 2 prey                 par[0] * phi1          (first order)
 *     prey + predator -> 2 predator  par[1] * phi1 * phi2   (second order)
 *     predator -> 0                  par[2] * phi2          (first order)
 *
 * State (neq = 7): phi1, phi2 (macroscopic part), V11, V12, V22 (covariance,
 * upper triangle row by row), m1, m2 (fluctuation means), with
 *
 *     dphi/dt = S a(phi),  dV/dt = J V + V J' + S diag(a) S',  dm/dt = J m,
 *
 * J the Jacobian of S a(phi) and S the stoichiometry matrix.
 */

void lotka_volterra(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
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
