// The compiled model's contract and the layout of the LNA state vector.
//
// For n species the state vector holds neq = n(n+5)/2 doubles in three
// consecutive blocks: the macroscopic part phi (n values), the upper triangle
// of the covariance matrix V row by row (n(n+1)/2 values), and the
// fluctuation means m (n values). Readers find the triangle from the front
// (it starts at position n) and the means from the back (at neq - n).
#pragma once

#include <memory>
#include <string>

#include "solver/solver.h"

extern "C" {

// The model's derivative function: fills ydot with the time derivatives of
// all neq state components at (t, y) for the natural-scale parameters par.
// The solver's right-hand side has the same contract.
typedef rhs_fn deriv_fn;

// The analytic Jacobian that a compiled model may carry beside its LNA
// equations (reactions() always generates one; compile_model() files may).
// The Jacobian of the LNA equations is block lower triangular, and the
// blocks by V and by m follow from J = d phi'/d phi, so the model gives only
// the three blocks by phi, all stored by columns:
//
//   j    d phi'/d phi   n x n
//   d_v  d V'/d phi     n(n+1)/2 x n, rows in the order of the covariance
//                       triangle in the state vector
//   d_m  d m'/d phi     n x n
//
// It writes the structural non-zeros only, so the arrays must be zero when
// it is called.
typedef void (*lna_jacobian_fn)(int* neq, double* t, double* y, double* par, double* j,
                                double* d_v, double* d_m);

// The derivatives of the LNA equations by the parameters that a compiled
// model may carry (reactions() always generates them): dfdp holds
// d(dy/dt)/d par, neq x npar by columns. The caller zeroes the array; the
// function writes the structural non-zeros.
typedef void (*lna_parameters_fn)(int* neq, double* t, double* y, double* par, double* dfdp);

}  // extern "C"

namespace tovi {

// Length of the LNA state vector for n species.
inline int lna_neq(int n) { return n * (n + 5) / 2; }

// Position of V(i, j), i <= j, in the state vector (0-based).
inline int lna_cov_index(int n, int i, int j) { return n + i * n - i * (i - 1) / 2 + (j - i); }

// Position of the first fluctuation mean.
inline int lna_mean_index(int neq, int n) { return neq - n; }

// The work arrays of one integrate call for neq equations, formed in 64 bits:
// lrw = neq (neq + 15) + 22 doubles and liw = neq + 20 ints (never short for
// either method of the solver with jt 2), their size in bytes, and whether
// the solver can address them (its lengths are ints).
struct IntegrationWork {
    long long neq;
    long long lrw;
    long long liw;
    double bytes;
    bool addressable;
};
IntegrationWork integration_work(long long neq);

// The largest neq whose work the solver can address.
long long max_integration_neq();

// A size in bytes for a message: "17.0 GB", "3.2 MB", "12 kB".
std::string describe_bytes(double bytes);

// What integrations need of their own to run beside others: a solver
// record and the work arrays, grown when a larger system comes and kept for
// the next call. One record serves one thread at a time.
struct IntegrationRecord {
    SolverRecord solver;
    std::unique_ptr<double[]> rwork;
    std::unique_ptr<int[]> iwork;
    long long rwork_length = 0;
    long long iwork_length = 0;

    // Makes sure the work arrays for need exist; throws tovi::Error naming
    // the size when they cannot be had.
    void reserve(const IntegrationWork& need);

private:
    [[noreturn]] static void refuse(const IntegrationWork& need);
};

// The record of the calling thread, which integrate without a record uses.
IntegrationRecord& thread_integration_record();

// Makes sure integrate's work arrays for neq equations exist on the calling
// thread's record, allocating them now; throws tovi::Error naming the size
// when they cannot be had.
void reserve_integration_work(int neq);

// Forgets what the repeat guards of the calling thread's record have counted
// (see reset_repeat_guards).
void reset_integration_guards();

// Advances the state y in place from *t to *tout with the solver, starting
// it afresh (see src/lna/integration.cpp for the fixed settings), on the
// given record. Returns the solver's positive istate (2, or 1 when *tout
// equals *t, without calling the solver, so that this holds however often it
// happens). A solver failure throws tovi::Error with the text "error istate = %d\n"
// followed by a line naming the start, the time reached and the time asked
// for; a run that ends anywhere but at *tout is never a success. A run
// whose first step fails for corrector convergence in the non-stiff method
// starts once more from the same state in the stiff method, noted in the
// messages and counted in record.solver (stiff_restarts,
// last_run_restarted). A model whose rate laws are registered
// (rate_laws.h) has them checked at the start, at every accepted step and
// at *tout; a failing law throws tovi::Error with its RateLawFault. The
// solver's messages are left in record.solver.messages for the caller to
// report; nothing here calls R, so any thread may run it.
int integrate(IntegrationRecord& record, double* y, double* t, double* tout, double* par,
              int* neq, deriv_fn deriv, double* rtol, double* atol);

// The same on the calling thread's record, with the solver's messages
// written to the console once the run is over (also when it fails): for
// the R thread only.
int integrate(double* y, double* t, double* tout, double* par, int* neq, deriv_fn deriv,
              double* rtol, double* atol);

}  // namespace tovi

extern "C" {

// The exported integration wrapper and its twin.
int integrate(double* y, double* t, double* tout, double* par, int* neq, deriv_fn deriv,
              double* rtol, double* atol);
int dointegration(double* y, double* t, double* tout, double* par, int* neq, deriv_fn deriv,
                  double* rtol, double* atol);

}  // extern "C"
