// Forward sensitivities of the LNA equations by the model's parameters.
//
// For the LNA state y of n species (lna.h, neq = n(n+5)/2 values) and the
// parameters par, the sensitivities s_k = dy/dpar_k obey
//
//   s_k' = J_full(y) s_k + df/dpar_k,
//
// with J_full the block lower triangular Jacobian of lna_newton.h,
//
//   J_full s = (J s_phi,  D_V s_phi + J S_V + S_V J',  D_m s_phi + J s_m),
//
// applied from the model's Jacobian blocks (tovi_lna_jacobian) without ever
// being formed, and df/dpar from the model's tovi_lna_parameters. The state
// and its npar sensitivities are integrated as one system of
// (npar + 1) * neq equations, stacked as (y, s_1, ..., s_npar): the error
// control covers the sensitivities as well, so a gradient is as accurate as
// the tolerances say.
//
// The stiff corrector's Newton matrix is block lower triangular too: its
// diagonal blocks are all I - gamma J_full(y), and the blocks below couple
// s_k to y through d J_full/dy s_k. Those couplings are left out, so one
// structured factorisation (LnaNewton, O(n^3)) serves every block: the
// chord iteration converges to the same solution, only the Newton matrix
// is no longer exact for the sensitivities.
//
// Nothing here calls R: any thread may run an integration on a record of
// its own.
#pragma once

#include "lna/input_pieces.h"
#include <memory>
#include <vector>

#include "lna/lna.h"
#include "lna/lna_integration.h"
#include "solver/solver.h"

namespace tovi {

// Grows v to at least size elements; work kept from call to call.
template <typename T>
void grow(std::vector<T>& v, std::size_t size)
{
    if (v.size() < size)
        v.resize(size);
}

// A model's LNA equations with the derivatives the sensitivities need.
struct LnaSensitivitySystem {
    deriv_fn deriv;
    lna_jacobian_fn jacobian;
    lna_parameters_fn parameters;
    int n;
    int npar;
};

// The right-hand side of the stacked system, with its scratch: the model's
// Jacobian blocks and parameter derivatives at the current state, kept
// between calls so that a warm record allocates nothing.
class SensitivityRhs {
public:
    // Takes on a system and its parameters; storage is grown, never shrunk.
    void configure(const LnaSensitivitySystem& system, double* par);

    // ydot = (f(y), J_full(y) s_k + df/dpar_k for every k) for the stacked
    // state y of (npar + 1) * neq values.
    void evaluate(double t, const double* y, double* ydot);

    int equations() const { return neq_; }
    int parameters() const { return npar_; }

private:
    LnaSensitivitySystem system_{};
    double* par_ = nullptr;
    int n_ = 0;
    int neq_ = 0;
    int nv_ = 0;
    int npar_ = 0;
    std::vector<double> j_;
    std::vector<double> d_v_;
    std::vector<double> d_m_;
    std::vector<double> dfdp_;
    std::vector<double> square_;   // S_V as a symmetric n x n matrix
    std::vector<double> product_;  // J S_V
};

class SensitivityNewton;

// What integrate_sensitivities needs of its own: a solver record, the work
// arrays, the right-hand side's scratch and the Newton factor, all kept from
// call to call. One record serves one thread at a time.
struct SensitivityRecord {
    SensitivityRecord();
    ~SensitivityRecord();
    SensitivityRecord(const SensitivityRecord&) = delete;
    SensitivityRecord& operator=(const SensitivityRecord&) = delete;

    SolverRecord solver;
    std::vector<double> rwork;
    std::vector<int> iwork;
    SensitivityRhs rhs;
    std::unique_ptr<SensitivityNewton> newton;

    // Counts of the last run: rhs calls, Newton matrices, steps, and the
    // method of the last step (1 Adams, 2 BDF).
    int rhs_calls() const { return solver.ls.nfevals; }
    int newton_matrices() const { return solver.ls.njevals; }
    int steps() const { return solver.ls.nst; }
    int last_method() const { return solver.lsa.last_method; }
};

// Advances the stacked state y = (y, s_1, ..., s_npar), (npar + 1) *
// lna_neq(n) values, in place from t to tout with the settings of
// tovi::integrate (itol 1, a fresh start, the default step limit, cleared
// work) and the structured Newton matrix. Returns 2, or 1 when tout equals
// t (the solver is not asked). A solver failure throws tovi::Error with
// "error istate = N\n" and a line naming the start, the time reached and
// the time asked for, as integrate_lna does. The solver's messages are left
// in record.solver.messages for the caller to report.
int integrate_sensitivities(SensitivityRecord& record, const LnaSensitivitySystem& system,
                            double* y, double t, double tout, double* par, double rtol,
                            double atol);

// ---- The log-likelihood of the restarting methods with its gradient --------

// Observed series: series[i] holds nrows[i] rows of stride = n + 1 doubles,
// the time and the n counts.
struct ObservedSeries {
    const double* const* series;
    const int* nrows;
    int count;
    int stride;
    // The inputs' pieces of each series (input_pieces.h), null for a model
    // without inputs; their numbers go to par after the npar parameters,
    // which must have room for them.
    const InputPieces* inputs = nullptr;
};

// The work of one evaluation besides the integration, kept between calls.
struct GradientWork {
    std::vector<double> y;         // the stacked state
    std::vector<double> sigma;     // the covariance, then its Cholesky factor
    std::vector<double> inverse;   // its inverse
    std::vector<double> residual;  // r = x - mu
    std::vector<double> solved;    // w = Sigma^-1 r
    std::vector<double> weight;    // 1/2 (w w' - Sigma^-1) on the triangle

    // The solver's counts of the last evaluation, summed over its intervals.
    long long steps = 0;
    long long rhs_calls = 0;
    long long newton_matrices = 0;
};

// The log-likelihood of the series under a restarting method and its
// gradient by par (npar values into gradient). Every interval starts at
// phi = counts / scale with V = m = 0 and zero sensitivities; the
// observation at its end is scored as N(scale phi, scale V). scale is the
// system size for the concentration method (code 1) and 1 for molecule
// counts (code 0). A total that is not a number throws tovi::Error, as the
// plain likelihood does. The solver's messages collect in
// record.solver.messages. between_intervals, when given, is called after
// every interval (the R thread's interrupt check; it may throw).
double loglik_gradient(SensitivityRecord& record, GradientWork& work,
                       const LnaSensitivitySystem& system, const ObservedSeries& data,
                       double scale, double rtol, double atol, double* par, double* gradient,
                       void (*between_intervals)() = nullptr);

// One interval's log-density term and its gradient from the integrated
// stacked state y, for the observation x: adds d term/d par to gradient.
// NaN (and the gradient untouched) when the covariance is not positive
// definite.
double interval_term(GradientWork& work, int n, int npar, const double* y, const double* x,
                     double scale, double* gradient);

}  // namespace tovi
