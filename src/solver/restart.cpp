// The integrations' one restart after a failed start.
//
// lsoda starts every problem with Adams and functional iteration, and only
// a successful step can show it that the problem is stiff. On a problem
// whose fastest time scale lies many orders of magnitude below the first
// step (a binding reaction of rate 1e9 beside slow ones, the photochemistry
// of an air-pollution model), functional iteration cannot converge at any
// step the start may take: ten corrector failures, h quartered after each,
// end the call before a single step. The integrations of the library then
// start once more from the same state in BDF with Newton iteration
// (run_with_stiff_restart in solver.h), which is what such a problem
// needs; the driver's contract for its own callers stays as it is.

#include "solver.h"

namespace tovi {

bool failed_nonstiff_start(const SolverState& st, int istate)
{
    constexpr int corrector_failed = -5;
    return istate == corrector_failed && !st.start_stiff && st.ls->nst == 0 &&
           st.ls->cur_method == 1;
}

void note_stiff_restart(SolverRecord& record, double t_start, double h_failed)
{
    const SolverState st = record.state();
    solver_message(st, "integrate--  the first adams step from t (=r1) did not", 60, 401);
    solver_message(st, "      converge down to h (=r2): the run restarted there", 60, 401);
    solver_message(st, "      with the bdf (stiff) method", 40, 401, 1, 0, 0, 0, 2, t_start,
                   h_failed);
}

}  // namespace tovi
