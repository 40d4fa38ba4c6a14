/*
 * A model that writes only the macroscopic derivative of its single species
 * and leaves the covariance and fluctuation-mean entries (ydot[1], ydot[2])
 * unset: phi' = -par[0] phi. Whatever the derivative vector held before the
 * call is what the solver integrates for V and m, unless the vector is
 * cleared before each call (then V and m stay where they start).
 */
void partial_writer(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    ydot[0] = -par[0] * y[0];
}
