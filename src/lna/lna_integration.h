// Integration of LNA states with the block structure of their Jacobian.
//
// tovi::integrate (lna.h) treats an LNA state as any system of neq =
// n(n+5)/2 equations: its stiff steps form the dense Jacobian from neq
// difference quotients and factor the dense neq x neq Newton matrix, O(n^6)
// work. Here the model's analytic Jacobian blocks are used instead, and the
// Newton matrix is factored and solved in its block structure in O(n^3)
// (lna_newton.h). Several LNA states of one model may be
// integrated as one system, stacked one after another: their Jacobian is
// block diagonal, and each block is factored on its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lna/lna.h"
#include "solver/solver.h"

namespace tovi {

class LnaStackNewton;

// A model's LNA equations: the derivative function of lna.h for the
// lna_neq(n) values of one state, and its Jacobian blocks.
struct LnaSystem {
    deriv_fn deriv;
    lna_jacobian_fn jacobian;
    int n;
};

// What integrate_lna needs of its own: a solver record, the work arrays and
// the Newton blocks, grown when a larger stack comes and kept for the next
// call, so that a record that has integrated a stack of this size once
// allocates nothing more (a model with another number of species has its
// Newton blocks made anew). One record serves one thread at a time.
struct LnaIntegrationRecord {
    LnaIntegrationRecord();
    ~LnaIntegrationRecord();
    LnaIntegrationRecord(const LnaIntegrationRecord&) = delete;
    LnaIntegrationRecord& operator=(const LnaIntegrationRecord&) = delete;

    SolverRecord solver;  // the solver's state and its message log
    std::vector<double> rwork;
    std::vector<int> iwork;
    std::unique_ptr<LnaStackNewton> newton;

    // Counts of the last run: rhs calls of the stack (each calls the model
    // once per block), Jacobian calls of the model (one per block at every
    // Newton matrix), steps, and the method of the last step (1 Adams, 2 BDF).
    int rhs_calls() const { return solver.ls.nfevals; }
    long long jacobian_calls() const;
    int steps() const { return solver.ls.nst; }
    int last_method() const { return solver.lsa.last_method; }
    // Whether the last run started again in the stiff method after its
    // non-stiff start had failed, and how many runs of this record did.
    bool restarted_stiff() const { return solver.last_run_restarted; }
    long long stiff_restarts() const { return solver.stiff_restarts; }
};

// The record of the calling thread.
LnaIntegrationRecord& thread_lna_integration_record();

// Advances blocks LNA states of system, stored one after another in y
// (blocks * lna_neq(system.n) values), in place from t to tout in one run of
// the solver, with the settings of tovi::integrate (itol 1 with rtol and
// atol, a fresh start, the default step limit, cleared work) and the
// structured Newton matrix. Each block is the integration of its own state:
// the right-hand side calls system.deriv once per block, on a cleared
// derivative vector (uncleared for a model registered as writing every
// entry, RateLaws::writes_every_entry), and the Newton matrix is block
// diagonal; the error control is shared, so a block's steps are those of
// the stack.
//
// Returns 2, or 1 when tout equals t (the solver is not asked). A run whose
// first step fails for corrector convergence in the non-stiff method starts
// once more in the stiff method, as in integrate (restarted_stiff). A solver
// failure throws tovi::Error with "error istate = N\n" followed by the line
// "the integration from t = A stopped at t = B and did not reach t = C", as
// integrate does. The rate laws of a registered model are checked as in
// integrate, in every block (RateLawFault::block says which). The solver's
// messages are left in record.solver.messages for the caller to report;
// nothing here calls R, so any thread may run it.
int integrate_lna(LnaIntegrationRecord& record, const LnaSystem& system, int blocks, double* y,
                  double t, double tout, double* par, double rtol, double atol);

// The solver run that integrate_lna and the sensitivity integration share:
// neq equations of f (which receives fparam) advanced in place from t to
// tout with the settings of integrate, on cleared work arrays grown to the
// structured lengths, with the Newton matrix from newton and fused norms,
// and the stiff restart of integrate. Returns 2, or throws tovi::Error with the failure contract of integrate;
// who names the caller in the message of a success at the wrong time.
// observer, when given, is told of every accepted step.
int structured_solver_run(SolverRecord& solver, NewtonSystem& newton, std::vector<double>& rwork,
                          std::vector<int>& iwork, rhs_fn f, double* fparam, int neq, double* y,
                          double t, double tout, double rtol, double atol, const char* who,
                          StepObserver* observer = nullptr);

}  // namespace tovi
