/*
 * Integrates a benchmark problem with CVODE and puts the states, work counters and any failure
 * text in a Run. make_cvode_session builds the integrator and its solvers once; run_cvode rewinds
 * that session to the initial state, so it can be called repeatedly. CVODE reaches the model
 * through cvode_rhs, which finds the function and parameters in the session's RhsData. A failed
 * setup or re-initialisation throws, while a failed integration ends the run and is recorded in
 * it.
 */
#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunnonlinsol/sunnonlinsol_fixedpoint.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runs.h"

namespace bench {

namespace {

// ---- Ownership of the SUNDIALS objects ------------------------------------

struct ContextFree {
    void operator()(SUNContext ctx) const { SUNContext_Free(&ctx); }
};
struct VectorFree {
    void operator()(N_Vector v) const { N_VDestroy(v); }
};
struct MatrixFree {
    void operator()(SUNMatrix a) const { SUNMatDestroy(a); }
};
struct LinearSolverFree {
    void operator()(SUNLinearSolver ls) const { SUNLinSolFree(ls); }
};
struct NonlinearSolverFree {
    void operator()(SUNNonlinearSolver nls) const { SUNNonlinSolFree(nls); }
};
struct MemoryFree {
    void operator()(void* mem) const { CVodeFree(&mem); }
};

// SUNDIALS handles are already pointer types, so the pointer is stripped before unique_ptr adds
// its own; void* becomes a unique_ptr to void, which needs the explicit deleter.
template <typename Handle, typename Free>
using owned = std::unique_ptr<std::remove_pointer_t<Handle>, Free>;

// What the right-hand-side callback needs to call a model-contract function.
struct RhsData {
    rhs_fn rhs;
    int neq;
    std::vector<double> par;
};

// The model takes its arguments by address, so it gets the address of this call's copy of t. The
// constant 0 means success to CVODE.
int cvode_rhs(sunrealtype t, N_Vector y, N_Vector ydot, void* user_data)
{
    auto* data = static_cast<RhsData*>(user_data);
    data->rhs(&data->neq, &t, N_VGetArrayPointer(y), N_VGetArrayPointer(ydot),
              data->par.data());
    return 0;
}

// Negative flags are errors; positive ones are warnings or special returns and pass.
void check(int flag, const char* call)
{
    if (flag < 0)
        throw std::runtime_error(std::string(call) + " failed with flag " +
                                 std::to_string(flag));
}

template <typename Pointer>
Pointer checked(Pointer p, const char* call)
{
    if (p == nullptr)
        throw std::runtime_error(std::string(call) + " returned null");
    return p;
}

}  // namespace

// Members are destroyed in reverse order: the integrator before the solvers
// it uses, the context last.
struct CvodeSession {
    // Borrowed: the Problem must outlive the session, since run_cvode reads its initial state and
    // outputs.
    const Problem* problem;
    RhsData data;
    owned<SUNContext, ContextFree> ctx;
    owned<N_Vector, VectorFree> y;
    owned<SUNMatrix, MatrixFree> jacobian;
    owned<SUNLinearSolver, LinearSolverFree> linear;
    owned<SUNNonlinearSolver, NonlinearSolverFree> fixed_point;
    owned<void*, MemoryFree> mem;
};

// Defined here because delete needs the complete CvodeSession, which runs.h only declares.
void CvodeSessionDeleter::operator()(CvodeSession* session) const { delete session; }

CvodeHandle make_cvode_session(const Problem& problem, Tolerance tol, long mxstep)
{
    // Owned from the start, so a throw from a later check frees whatever has been built.
    CvodeHandle s(new CvodeSession{&problem, {problem.rhs, problem.neq, problem.par}, {}, {},
                                   {}, {}, {}, {}});
    SUNContext ctx = nullptr;
    check(SUNContext_Create(nullptr, &ctx), "SUNContext_Create");
    s->ctx.reset(ctx);
    s->y.reset(checked(N_VNew_Serial(problem.neq, ctx), "N_VNew_Serial"));
    std::copy(problem.y0.begin(), problem.y0.end(), N_VGetArrayPointer(s->y.get()));

    void* mem = checked(CVodeCreate(problem.peer_bdf ? CV_BDF : CV_ADAMS, ctx), "CVodeCreate");
    s->mem.reset(mem);
    check(CVodeInit(mem, cvode_rhs, problem.t0, s->y.get()), "CVodeInit");
    check(CVodeSStolerances(mem, tol.rtol, tol.atol), "CVodeSStolerances");
    // CVODE keeps this address; the session lives on the heap, so moving the handle leaves it
    // valid.
    check(CVodeSetUserData(mem, &s->data), "CVodeSetUserData");
    check(CVodeSetMaxNumSteps(mem, mxstep), "CVodeSetMaxNumSteps");
    // Newton is CVODE's default nonlinear solver, so BDF only needs a matrix and a linear solver
    // attached.
    if (problem.peer_bdf) {
        // No Jacobian function: CVODE builds it by difference quotients.
        s->jacobian.reset(checked(SUNDenseMatrix(problem.neq, problem.neq, ctx), "SUNDenseMatrix"));
        s->linear.reset(
            checked(SUNLinSol_Dense(s->y.get(), s->jacobian.get(), ctx), "SUNLinSol_Dense"));
        check(CVodeSetLinearSolver(mem, s->linear.get(), s->jacobian.get()),
              "CVodeSetLinearSolver");
    } else {
        // Plain functional iteration (no Anderson acceleration).
        s->fixed_point.reset(
            checked(SUNNonlinSol_FixedPoint(s->y.get(), 0, ctx), "SUNNonlinSol_FixedPoint"));
        check(CVodeSetNonlinearSolver(mem, s->fixed_point.get()), "CVodeSetNonlinearSolver");
    }
    return s;
}

namespace {

// CVodeReInit clears the counters, so they are collected before each restart.
void add_counters(const CvodeSession& s, Run& run)
{
    long steps = 0, nfe = 0, nfe_jac = 0, nje = 0;
    CVodeGetNumSteps(s.mem.get(), &steps);
    CVodeGetNumRhsEvals(s.mem.get(), &nfe);
    // The first count leaves out calls spent on difference quotients, neq per dense Jacobian (3
    // for robertson). Adams has no linear solver to ask.
    if (s.problem->peer_bdf) {
        CVodeGetNumLinRhsEvals(s.mem.get(), &nfe_jac);
        CVodeGetNumJacEvals(s.mem.get(), &nje);
    }
    run.steps += steps;
    run.rhs_calls += nfe + nfe_jac;
    run.jac_evals += nje;
    run.starts += 1;
    if (s.problem->peer_bdf)
        run.bdf_ends += 1;
}

}  // namespace

const char* peer_version() { return SUNDIALS_VERSION; }

void run_cvode(CvodeSession& s, Run& run)
{
    const Problem& problem = *s.problem;
    const auto n = static_cast<std::size_t>(problem.neq);
    run.y.resize(n * problem.outputs.size());
    run.steps = run.rhs_calls = run.jac_evals = 0;
    run.starts = run.bdf_ends = 0;
    run.failure.clear();

    N_Vector y = s.y.get();
    double* yv = N_VGetArrayPointer(y);
    std::copy(problem.y0.begin(), problem.y0.end(), yv);
    sunrealtype t = problem.t0;
    check(CVodeReInit(s.mem.get(), t, y), "CVodeReInit");

    for (std::size_t k = 0; k < problem.outputs.size(); ++k) {
        // The first interval was initialised above. With 40 outputs, 39 restarts here and the
        // final add_counters give starts = 40.
        if (problem.restart_each_output && k > 0) {
            add_counters(s, run);
            check(CVodeReInit(s.mem.get(), t, y), "CVodeReInit");
        }
        const int flag = CVode(s.mem.get(), problem.outputs[k], y, &t, CV_NORMAL);
        // Output k and later ones are not written, so their slots in run.y keep their previous
        // contents.
        if (flag < 0) {
            char* name = CVodeGetReturnFlagName(flag);  // malloc'ed by CVODE
            run.failure = std::string(name) + " at t = " + std::to_string(t);
            std::free(name);
            add_counters(s, run);
            return;
        }
        std::copy(yv, yv + n, run.y.begin() + k * n);
    }
    add_counters(s, run);
}

}  // namespace bench
