// The analytic Jacobian that a compiled model may carry beside its LNA
// equations (reactions() always generates one; compile_model() files may).
//
// For n species and the state (phi, V, m) of lna.h the Jacobian of the LNA
// equations is block lower triangular; the blocks by V and by m follow from
// J = d phi'/d phi, so the model gives only the three blocks by phi:
//
//   j    d phi'/d phi   n x n
//   d_v  d V'/d phi     n(n+1)/2 x n, rows in the order of the covariance
//                       triangle in the state vector
//   d_m  d m'/d phi     n x n
//
// all stored by columns. The function writes the structural non-zeros only,
// so the arrays must be zero when it is called.
#pragma once

extern "C" {

typedef void (*lna_jacobian_fn)(int* neq, double* t, double* y, double* par, double* j,
                                double* d_v, double* d_m);

}  // extern "C"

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
