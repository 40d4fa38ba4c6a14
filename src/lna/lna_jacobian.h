// The sizes of a model's analytic Jacobian blocks (lna_jacobian_fn, lna.h)
// and their evaluation on cleared arrays.
#pragma once

#include "lna/lna.h"

namespace tovi {

// Sizes of the three blocks for n species, in doubles.
struct LnaJacobianSizes {
    long long j;
    long long d_v;
    long long d_m;
};
LnaJacobianSizes lna_jacobian_sizes(int n);

// Zeroes the blocks and evaluates the model's Jacobian at (t, y) for the
// parameters par. Calls nothing of R, so it may run on any thread.
void evaluate_lna_jacobian(lna_jacobian_fn jacobian, int n, double t, const double* y,
                           const double* par, double* j, double* d_v, double* d_m);

}  // namespace tovi
