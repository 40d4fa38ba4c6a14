/*
 * Integrates a benchmark problem with lsoda and fills the same Run as the CVODE side. For each
 * output, run_lsoda calls the solver, with istate deciding between a fresh start and continuation;
 * a failed non-stiff start is repeated in BDF from the saved state. Continuation relies on the
 * work arrays and the solver's process-wide state, so no other lsoda integration may come between
 * its calls.
 */
#include <algorithm>
#include <string>

#include "runs.h"
#include "solver/solver.h"

namespace bench {

namespace {

// Optional outputs, 1-based positions in iwork.
int iwork_at(const LsodaSession& session, int position)
{
    return session.iwork[static_cast<std::size_t>(position - 1)];
}

// lsoda's counters run from the last fresh start, so this must be called once per start.
void add_counters(const LsodaSession& session, Run& run)
{
    run.steps += iwork_at(session, 11);
    run.rhs_calls += iwork_at(session, 12);
    run.jac_evals += iwork_at(session, 13);
    run.starts += 1;
    if (iwork_at(session, 19) == 2)
        run.bdf_ends += 1;
}

}  // namespace

LsodaSession make_lsoda_session(const Problem& problem, Tolerance tol, int mxstep)
{
    const auto n = static_cast<std::size_t>(problem.neq);
    // The work arrays cover both Adams and BDF with a dense Jacobian: for n = 3, 76 doubles and 23
    // integers.
    LsodaSession session{&problem, tol, mxstep, problem.par, problem.y0, problem.y0,
                         std::vector<double>(n * (n + 15) + 22), std::vector<int>(n + 20)};
    return session;
}

void run_lsoda(LsodaSession& session, Run& run)
{
    const Problem& problem = *session.problem;
    const auto n = static_cast<std::size_t>(problem.neq);
    run.y.resize(n * problem.outputs.size());
    run.steps = run.rhs_calls = run.jac_evals = 0;
    run.starts = run.bdf_ends = run.stiff_restarts = 0;
    run.failure.clear();

    std::copy(problem.y0.begin(), problem.y0.end(), session.y.begin());
    int neq = problem.neq;
    double t = problem.t0;
    // Scalar tolerances, integration to tout, and a dense Jacobian by difference quotients, hence
    // the null Jacobian argument below.
    int itol = 1, itask = 1, jt = 2;
    int iopt = session.mxstep > 0 ? 1 : 0;
    int lrw = static_cast<int>(session.rwork.size());
    int liw = static_cast<int>(session.iwork.size());
    // A successful call sets this to 2, which makes the next call continue.
    int istate = 1;

    for (std::size_t k = 0; k < problem.outputs.size(); ++k) {
        if (problem.restart_each_output)
            istate = 1;
        if (istate == 1 && iopt == 1) {
            // Every optional input left at 0 keeps its default.
            std::fill(session.rwork.begin(), session.rwork.begin() + 10, 0.0);
            std::fill(session.iwork.begin(), session.iwork.begin() + 10, 0);
            session.iwork[5] = session.mxstep;
        }
        double tout = problem.outputs[k];
        // Copies, as the wrapper makes, since the solver takes them by address.
        double rtol = session.tol.rtol, atol = session.tol.atol;
        // Noted before the call, which overwrites istate and y.
        const bool start = istate == 1;
        if (start)
            session.start.assign(session.y.begin(), session.y.end());
        const double t_start = t;
        lsoda_(problem.rhs, &neq, session.y.data(), &t, &tout, &itol, &rtol, &atol, &itask,
               &istate, &iopt, session.rwork.data(), &lrw, session.iwork.data(), &liw, nullptr,
               &jt, session.par.data());
        tovi::SolverState state = tovi::global_solver_state();
        // The failed attempt counts as a start too: 40 intervals with one repeated give starts =
        // 41.
        if (start && tovi::failed_nonstiff_start(state, istate)) {
            // The failed start's work counts too.
            add_counters(session, run);
            run.stiff_restarts += 1;
            std::copy(session.start.begin(), session.start.end(), session.y.begin());
            t = t_start;
            istate = 1;
            state.start_stiff = true;
            tovi::lsoda(state, problem.rhs, &neq, session.y.data(), &t, &tout, &itol, &rtol,
                        &atol, &itask, &istate, &iopt, session.rwork.data(), &lrw,
                        session.iwork.data(), &liw, nullptr, &jt, session.par.data());
        }
        // After a repeat, istate is that of the second attempt.
        if (istate < 0) {
            run.failure = "istate " + std::to_string(istate) + " at t = " + std::to_string(t);
            if (istate != -3)  // illegal input writes no counters
                add_counters(session, run);
            return;
        }
        std::copy(session.y.begin(), session.y.end(), run.y.begin() + k * n);
        // Under continuation the counters are cumulative: 100 steps at one output and 150 at the
        // next would add up to 250, so they are read once, after the loop.
        if (problem.restart_each_output)
            add_counters(session, run);
    }
    if (!problem.restart_each_output)
        add_counters(session, run);
}

}  // namespace bench
