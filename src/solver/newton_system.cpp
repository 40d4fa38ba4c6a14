// The step core's Newton matrix on a Newton system of the caller's own
// (SolverState::newton): the same bookkeeping as prja, with the matrix and
// its factors kept wherever the system keeps them.

#include "solver/solver.h"

namespace tovi {

void factor_newton_system(const SolverState& st, double* y, const double* ewt)
{
    ls0001_block& s = *st.ls;
    s.njevals += 1;
    s.matrix_error = 0;
    s.jac_current = 1;
    const double gamma = s.h * s.coef0;
    double norm = 0.0;
    const bool factored = st.newton->factor(s.tcur, y, gamma, ewt, &norm);
    // As in prja, the norm is kept even for a singular matrix: the step is
    // retried with a new matrix before the stiffness test can read it.
    st.lsa->matrix_norm = norm;
    if (!factored)
        s.matrix_error = 1;
}

}  // namespace tovi
