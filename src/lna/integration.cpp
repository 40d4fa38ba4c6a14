// The one wrapper through which the library integrates an LNA state vector.
//
// Every call is a complete, independent solver run from *t to *tout: itol 1
// (scalar tolerances), itask 1 (interpolate at tout), istate 1 (start
// afresh), iopt 0 (the solver's defaults, at most 8500 steps per call), jt 2
// (full Jacobian from difference quotients); a record with a step budget
// runs with iopt 1 and that budget as its step limit, every other optional
// input at its default. A run whose first Adams step
// fails for corrector convergence starts once more in BDF
// (run_with_stiff_restart, src/solver/restart.cpp).
//
// Nothing of one call reaches the next: the work arrays are cleared before
// every run, and the model always writes into a cleared derivative vector,
// so a result never depends on what earlier calls (of this model or another
// one) left in memory.
//
// Each thread integrates on a record of its own (the solver's state blocks
// and these work arrays), never on the process-wide blocks of lsoda_, so
// integrations on different threads do not interfere.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lna/lna.h"
#include "lna/rate_laws.h"
#include "support/error.h"

namespace tovi {

IntegrationWork integration_work(long long neq)
{
    const long long n = neq > 0 ? neq : 0;
    IntegrationWork need;
    need.neq = n;
    // Beyond this the product would overflow 64 bits; such a system is far
    // past what the solver can address anyway.
    constexpr long long largest_exact = 3000000000LL;
    const double rows = static_cast<double>(n);
    need.bytes = (rows * (rows + 15.0) + 22.0) * sizeof(double) + (rows + 20.0) * sizeof(int);
    if (n > largest_exact) {
        need.lrw = LLONG_MAX;
        need.liw = n + 20;
        need.addressable = false;
        return need;
    }
    need.lrw = n * (n + 15) + 22;
    need.liw = n + 20;
    need.addressable = need.lrw <= INT_MAX && need.liw <= INT_MAX;
    return need;
}

long long max_integration_neq()
{
    // The largest neq whose lrw still fits the solver's int length: the root
    // of neq^2 + 15 neq + 22 = INT_MAX, then settled exactly.
    long long neq = static_cast<long long>((std::sqrt(225.0 + 4.0 * (INT_MAX - 22.0)) - 15.0) / 2);
    while (!integration_work(neq).addressable)
        --neq;
    while (integration_work(neq + 1).addressable)
        ++neq;
    return neq;
}

std::string describe_bytes(double bytes)
{
    char text[32];
    if (bytes >= 1e12)
        std::snprintf(text, sizeof text, "%.3g TB", bytes / 1e12);
    else if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f kB", bytes / 1e3);
    return text;
}

namespace {

// Grows one work array to at least need elements. The storage is taken
// without being touched, so a size the machine cannot give is refused at
// once; the array is then left empty.
template <typename T>
bool grow(std::unique_ptr<T[]>& array, long long& length, long long need)
{
    if (need <= length)
        return true;
    array.reset();
    length = 0;
    array.reset(new (std::nothrow) T[static_cast<std::size_t>(need)]);
    if (!array)
        return false;
    length = need;
    return true;
}

}  // namespace

void IntegrationRecord::reserve(const IntegrationWork& need)
{
    if (!grow(rwork, rwork_length, need.lrw) || !grow(iwork, iwork_length, need.liw))
        refuse(need);
}

void IntegrationRecord::refuse(const IntegrationWork& need)
{
    char message[200];
    std::snprintf(message, sizeof message,
                  "tovi: cannot allocate the %s of solver work that %lld equations need",
                  describe_bytes(need.bytes).c_str(), need.neq);
    throw Error(message);
}

IntegrationRecord& thread_integration_record()
{
    // Kept from call to call (integrate runs once per observation interval
    // of every likelihood evaluation), one per thread.
    thread_local IntegrationRecord record;
    return record;
}

namespace {

// What the solver hands to the right-hand side instead of the parameter
// array: the model and the caller's parameters. The solver never reads its
// fparam, so the model still receives the caller's own parameter address.
struct ModelCall {
    deriv_fn deriv;
    double* par;
};

// The solver's right-hand side. The derivative vector is cleared before the
// model fills it, so an entry the model leaves unset is 0 in every process
// instead of whatever the solver's storage last held. It costs one pass
// over neq values, which the model makes anyway.
void model_rhs(int* neq, double* t, double* y, double* ydot, double* fparam)
{
    const ModelCall* call = reinterpret_cast<const ModelCall*>(fparam);
    std::fill(ydot, ydot + *neq, 0.0);
    call->deriv(neq, t, y, ydot, call->par);
}

}  // namespace

void reserve_integration_work(int neq)
{
    thread_integration_record().reserve(integration_work(neq));
}

void reset_integration_guards()
{
    reset_repeat_guards(thread_integration_record().solver.state());
}

int integrate(IntegrationRecord& record, double* y, double* t, double* tout, double* par,
              int* neq, deriv_fn deriv, double* rtol, double* atol)
{
    // An output time equal to the current time is the current state, however
    // often it comes: the solver is not asked (its repeat guard would count
    // such calls).
    if (*tout == *t)
        return 1;

    // A negative neq would make the lengths meaningless; the solver rejects
    // it in the same way as neq = 0.
    const IntegrationWork need = integration_work(*neq);
    if (!need.addressable) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "integrate: %d equations need %s of solver work, more than the solver "
                      "can address (at most %lld equations)",
                      *neq, describe_bytes(need.bytes).c_str(), max_integration_neq());
        throw Error(message);
    }
    record.reserve(need);
    double* rwork = record.rwork.get();
    int* iwork = record.iwork.get();
    int lrw = static_cast<int>(need.lrw);
    int liw = static_cast<int>(need.liw);

    const double t_start = *t;
    ModelCall model{deriv, par};
    RateLawCheck rate_laws(find_rate_laws(reinterpret_cast<const void*>(deriv)), par, *neq, 1);
    SolverState state = record.solver.state();
    if (rate_laws.active()) {
        // The start is a state the LNA reaches as well (a first row, a
        // restart); a law negative there would otherwise be seen only once
        // it had driven a species it reads below zero.
        rate_laws.accepted(t_start, y);
        state.observer = &rate_laws;
    }
    const auto run = [&](const SolverState& state) {
        std::fill(rwork, rwork + need.lrw, 0.0);
        std::fill(iwork, iwork + need.liw, 0);
        *t = t_start;
        double rtol_copy = *rtol;
        double atol_copy = *atol;
        int itol = 1;
        int itask = 1;
        int istate_run = 1;
        // The solver's defaults, but for the step limit of a budget.
        const int limit = record.solver.step_limit();
        int iopt = limit > 0 ? 1 : 0;
        iwork[5] = limit;
        int jt = 2;
        lsoda(state, model_rhs, neq, y, t, tout, &itol, &rtol_copy, &atol_copy, &itask,
              &istate_run, &iopt, rwork, &lrw, iwork, &liw, nullptr, &jt,
              reinterpret_cast<double*>(&model));
        return istate_run;
    };
    const int istate = run_with_stiff_restart(record.solver, state, y, *neq, run);

    if (istate == 2 && *t == *tout) {
        // The output state is interpolated, not a step's: checked as well.
        rate_laws.accepted(*tout, y);
        return istate;
    }

    // The time the integration reached: where the last successful step of
    // this run ended (a refused interpolation leaves *t at the start), or the
    // start itself when no step succeeded.
    const double reached = record.solver.ls.initialised ? record.solver.ls.tcur : *t;
    fail_run(record.solver, istate, t_start, reached, *t, *tout, "integrate");
}

int integrate(double* y, double* t, double* tout, double* par, int* neq, deriv_fn deriv,
              double* rtol, double* atol)
{
    IntegrationRecord& record = thread_integration_record();
    std::vector<SolverMessage>& messages = record.solver.messages;
    int istate = 0;
    try {
        istate = integrate(record, y, t, tout, par, neq, deriv, rtol, atol);
    } catch (...) {
        report_solver_messages(messages);
        throw;
    }
    report_solver_messages(messages);
    return istate;
}

}  // namespace tovi
