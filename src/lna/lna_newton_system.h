// The Newton system of stacked LNA states: blocks independent LNA states
// of one model, one after another in the solver's vector, each with a
// Jacobian of the block structure of lna_newton.h. The Jacobian of the stack
// is block diagonal, so each block is factored and solved on its own, from
// the model's analytic Jacobian blocks at the block's predicted state.
#pragma once

#include <memory>
#include <vector>

#include "lna/lna_integration.h"
#include "lna/lna_newton.h"
#include "solver/solver.h"

namespace tovi {

// The weighted norm of the full LNA Jacobian of one block (the matrix of
// lna_newton.h built from j, d_v and d_m, by columns as LnaNewton::factor
// takes them), the norm fnorm gives for it assembled densely: max over rows
// i of w_i * sum_k |J_ik| / w_k, with w the neq = n(n+5)/2 reciprocal
// weights of the block. Computed from the blocks in O(n^3); terms that are
// not numbers are passed over as in the dense norm.
double lna_jacobian_norm(int n, const double* j, const double* d_v, const double* d_m,
                         const double* w);

// The same norm, to the last bit, for the blocks factored has just been
// factored with (j and d_m as they were given to it): its d_v is read from
// the non-zeros factored keeps, in O(n^2) instead of the O(n^3) of a pass
// over the dense block.
double lna_jacobian_norm(const LnaNewton& factored, const double* j, const double* d_m,
                         const double* w);

// The model's Jacobian blocks (j, d_v, d_m as LnaNewton::factor takes them)
// at one state, in storage kept from call to call. The model writes the
// non-zeros of its blocks into zeroed storage; the coupling blocks hold
// n^3 / 2 entries, few of them non-zero, so after a factor only the entries
// that factor saw are cleared, unless a call left the storage in a state no
// factor has seen.
class LnaJacobianBlocks {
public:
    // Zeroed storage for n species (kept when it already has that size).
    void resize(int n);
    // The blocks of jacobian at (t, y) of one LNA state of neq values, with
    // the parameters par; copies of t and neq are handed over, so that the
    // model cannot move the solver's.
    void evaluate(lna_jacobian_fn jacobian, int neq, double t, double* y, double* par);
    // Clears what factored, which has just been factored with these blocks,
    // saw of them.
    void clear_after(const LnaNewton& factored);

    const double* j() const { return j_.data(); }
    const double* d_v() const { return d_v_.data(); }
    const double* d_m() const { return d_m_.data(); }

private:
    int n_ = 0;
    std::vector<double> j_;
    std::vector<double> d_v_;
    std::vector<double> d_m_;
    bool couplings_zero_ = false;  // d_v_ and d_m_ are all zero
};

class LnaStackNewton final : public NewtonSystem {
public:
    // Takes on a problem: the model's Jacobian, blocks states of n species
    // and the parameters handed to every Jacobian call. Storage is kept from
    // earlier problems of the same size, so a record that has seen this size
    // (or a larger stack of the same n) allocates nothing.
    void configure(lna_jacobian_fn jacobian, int n, int blocks, double* par);

    bool factor(double t, double* y, double gamma, const double* ewt,
                double* jacobian_norm) override;
    void solve(double* x) override;

    int species() const { return n_; }
    int blocks() const { return blocks_; }
    // Calls of the model's Jacobian since configure.
    long long jacobian_calls() const { return jacobian_calls_; }

private:
    lna_jacobian_fn jacobian_ = nullptr;
    double* par_ = nullptr;
    int n_ = 0;
    int neq_ = 0;  // of one block
    int blocks_ = 0;
    long long jacobian_calls_ = 0;
    std::vector<std::unique_ptr<LnaNewton>> newton_;  // at least blocks_, all of n_ species
    LnaJacobianBlocks blocks_of_state_;               // the model's blocks at one block's state
};

}  // namespace tovi
