/*
 * phi' = phi^2 with the covariance and fluctuation-mean equations of a
 * single species (neq = 3), V' = 2 phi V + phi^2 and m' = 2 phi m. From
 * phi = 1 at t = 0 the solution 1 / (1 - t) blows up at t = 1, so no
 * integration can pass t = 1. par[0] scales the right-hand side (1 for the
 * plain equation; 1e300 makes the first step size underflow).
 */
void blow_up(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    const double k = par[0];
    const double phi = y[0];
    ydot[0] = k * phi * phi;
    ydot[1] = k * (2.0 * phi * y[1] + phi * phi);
    ydot[2] = k * 2.0 * phi * y[2];
}
