// Structured integration of stacked LNA states (see lna_integration.h).
//
// The settings are those of tovi::integrate (src/lna/integration.cpp):
// itol 1, itask 1, istate 1, iopt 0 (1 with the step limit of a budget).
// The jt is 1, which only tells the
// driver to use a Newton iteration under BDF: the Newton matrix comes from
// the record's LnaStackNewton through the solver state, never from rwork.
// The step core takes its norms in fused passes (SolverState::fused_norms).
// A run whose first Adams step fails for corrector convergence starts once
// more in BDF (run_with_stiff_restart, src/solver/restart.cpp).

#include "lna/lna_integration.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>

#include "lna/lna_newton_system.h"
#include "lna/rate_laws.h"
#include "support/error.h"

namespace tovi {

namespace {

// What the solver hands to the right-hand side instead of the parameter
// array: the model, the caller's parameters, the shape of the stack and
// whether the model's derivative vectors are cleared before it is called.
struct StackCall {
    deriv_fn deriv;
    double* par;
    int neq;  // of one block
    int blocks;
    bool clear;
};

// The stack's right-hand side: the model once per block, with copies of t
// and of the block's size, each on a cleared derivative vector (an entry
// the model leaves unset is 0, as in integrate) unless the model writes
// every entry itself.
void stack_rhs(int*, double* t, double* y, double* ydot, double* fparam)
{
    const StackCall* call = reinterpret_cast<const StackCall*>(fparam);
    for (int b = 0; b < call->blocks; ++b) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(b) * call->neq;
        double* block_ydot = ydot + offset;
        if (call->clear)
            std::fill(block_ydot, block_ydot + call->neq, 0.0);
        int neq = call->neq;
        double t_copy = *t;
        call->deriv(&neq, &t_copy, y + offset, block_ydot, call->par);
    }
}

}  // namespace

LnaIntegrationRecord::LnaIntegrationRecord() : newton(std::make_unique<LnaStackNewton>()) {}

LnaIntegrationRecord::~LnaIntegrationRecord() = default;

long long LnaIntegrationRecord::jacobian_calls() const { return newton->jacobian_calls(); }

LnaIntegrationRecord& thread_lna_integration_record()
{
    thread_local LnaIntegrationRecord record;
    return record;
}

int integrate_lna(LnaIntegrationRecord& record, const LnaSystem& system, int blocks, double* y,
                  double t, double tout, double* par, double rtol, double atol)
{
    if (system.deriv == nullptr || system.jacobian == nullptr)
        fail("integrate_lna: the model has no %s", system.deriv == nullptr
                                                       ? "derivative function"
                                                       : "Jacobian function");
    if (system.n < 1 || blocks < 1)
        fail("integrate_lna: %d blocks of %d species, at least one of each is needed", blocks,
             system.n);
    if (tout == t)
        return 1;

    // The lengths of the solver's work, formed in 64 bits (lna_neq itself
    // is int arithmetic, safe far beyond any n the solver can address).
    if (system.n > 20000)
        fail("integrate_lna: %d species are more equations than the solver can address",
             system.n);
    const long long block_neq = lna_neq(system.n);
    const long long total = block_neq * blocks;
    const long long lrw = 20 + 16 * total;
    if (lrw > INT_MAX)
        fail("integrate_lna: %d blocks of %d species are more equations than the solver can "
             "address",
             blocks, system.n);
    record.newton->configure(system.jacobian, system.n, blocks, par);
    const RateLaws* laws = find_rate_laws(reinterpret_cast<const void*>(system.deriv));
    const bool writes_every_entry =
        laws != nullptr && laws->writes_every_entry && laws->species == system.n;
    StackCall call{system.deriv, par, static_cast<int>(block_neq), blocks, !writes_every_entry};
    RateLawCheck rate_laws(laws, par, static_cast<int>(total), blocks);
    rate_laws.accepted(t, y);  // the start is reached as well (see integrate)
    const int istate = structured_solver_run(
        record.solver, *record.newton, record.rwork, record.iwork, stack_rhs,
        reinterpret_cast<double*>(&call), static_cast<int>(total), y, t, tout, rtol, atol,
        "integrate_lna", rate_laws.active() ? &rate_laws : nullptr);
    // The output states are interpolated, not a step's: checked as well.
    rate_laws.accepted(tout, y);
    return istate;
}

int structured_solver_run(SolverRecord& solver, NewtonSystem& newton, std::vector<double>& rwork,
                          std::vector<int>& iwork, rhs_fn f, double* fparam, int neq, double* y,
                          double t, double tout, double rtol, double atol, const char* who,
                          StepObserver* observer)
{
    const WorkLengths lengths = structured_work_lengths(neq, neq, 12, 5);

    // Grown on demand, cleared for every run, so that no result depends on
    // what an earlier run left.
    rwork.resize(std::max(rwork.size(), static_cast<std::size_t>(lengths.lenrw)));
    iwork.resize(std::max(iwork.size(), static_cast<std::size_t>(lengths.leniw)));
    int lrw = lengths.lenrw;
    int liw = lengths.leniw;
    SolverState state = solver.state();
    state.newton = &newton;
    state.fused_norms = true;
    state.observer = observer;

    const double t_start = t;
    double t_now = t;
    const auto run = [&](const SolverState& run_state) {
        std::fill(rwork.begin(), rwork.begin() + lengths.lenrw, 0.0);
        std::fill(iwork.begin(), iwork.begin() + lengths.leniw, 0);
        t_now = t_start;
        double tout_copy = tout;
        double rtol_copy = rtol;
        double atol_copy = atol;
        int itol = 1;
        int itask = 1;
        int istate_run = 1;
        const int limit = solver.step_limit();
        int iopt = limit > 0 ? 1 : 0;
        iwork[5] = limit;
        int jt = 1;
        lsoda(run_state, f, &neq, y, &t_now, &tout_copy, &itol, &rtol_copy, &atol_copy, &itask,
              &istate_run, &iopt, rwork.data(), &lrw, iwork.data(), &liw, nullptr, &jt, fparam);
        return istate_run;
    };
    const int istate = run_with_stiff_restart(solver, state, y, neq, run);

    if (istate == 2 && t_now == tout)
        return istate;

    const double reached = solver.ls.initialised ? solver.ls.tcur : t_now;
    fail_run(solver, istate, t_start, reached, t_now, tout, who);
}

}  // namespace tovi
