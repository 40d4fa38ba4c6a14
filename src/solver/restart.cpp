// What the library's integrations share: their one restart after a failed
// start, the counts and step budget of their records, and the report of a
// run that did not reach its output time.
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

#include <algorithm>
#include <cstdio>

#include "solver/solver.h"
#include "support/error.h"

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

void count_run(SolverRecord& record, const SolverState& state)
{
    record.steps += state.ls->nst;
    record.rhs_calls += state.ls->nfevals;
    if (record.step_budget >= 0)
        record.step_budget = std::max(0LL, record.step_budget - state.ls->nst);
}

int SolverRecord::step_limit() const
{
    // The solver's own limit where the budget leaves more; a run still
    // takes one step when the budget is spent, so that it fails as the
    // solver's limit makes runs fail.
    constexpr long long solver_default = 8500;
    if (step_budget < 0 || step_budget >= solver_default)
        return 0;
    return static_cast<int>(std::max(1LL, step_budget));
}

void fail_run(const SolverRecord& record, int istate, double t_start, double t_reached,
              double t_now, double t_asked, const char* who)
{
    FailedRun run;
    run.istate = istate;
    run.t_start = t_start;
    run.t_reached = t_reached;
    run.t_asked = t_asked;
    run.h_last = record.ls.h;
    run.steps = record.ls.nst;
    char message[320];
    if (istate > 0) {
        run.wrong_time = true;
        run.t_reached = t_now;
        std::snprintf(message, sizeof message,
                      "%s: the solver reported success at t = %.10g, but t = %.10g was asked "
                      "for (the integration started at t = %.10g)",
                      who, t_now, t_asked, t_start);
    } else {
        constexpr int too_many_steps = -1;
        run.over_budget = istate == too_many_steps && record.step_budget == 0;
        std::snprintf(message, sizeof message,
                      "error istate = %d\nthe integration from t = %.10g stopped at t = %.10g "
                      "and did not reach t = %.10g",
                      istate, t_start, t_reached, t_asked);
    }
    remember_failed_run(run, message);
    throw Error(message);
}

}  // namespace tovi
