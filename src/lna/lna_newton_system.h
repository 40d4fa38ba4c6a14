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
    std::vector<double> j_;    // the model's blocks at one state
    std::vector<double> d_v_;
    std::vector<double> d_m_;
    // d_v_ and d_m_ are all zero (see factor).
    bool couplings_zero_ = false;
};

}  // namespace tovi
