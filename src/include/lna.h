// The compiled model's contract and the layout of the LNA state vector.
//
// For n species the state vector holds neq = n(n+5)/2 doubles in three
// consecutive blocks: the macroscopic part phi (n values), the upper triangle
// of the covariance matrix V row by row (n(n+1)/2 values), and the
// fluctuation means m (n values). Readers find the triangle from the front
// (it starts at position n) and the means from the back (at neq - n).
#pragma once

#include "solver.h"

extern "C" {

// The model's derivative function: fills ydot with the time derivatives of
// all neq state components at (t, y) for the natural-scale parameters par.
// The solver's right-hand side has the same contract.
typedef rhs_fn deriv_fn;

}  // extern "C"

namespace tovi {

// Length of the LNA state vector for n species.
inline int lna_neq(int n) { return n * (n + 5) / 2; }

// Position of V(i, j), i <= j, in the state vector (0-based).
inline int lna_cov_index(int n, int i, int j) { return n + i * n - i * (i - 1) / 2 + (j - i); }

// Position of the first fluctuation mean.
inline int lna_mean_index(int neq, int n) { return neq - n; }

// Advances the state y in place from *t to *tout with the solver, starting it
// afresh (see integrate.cpp for the fixed settings). Returns the solver's
// positive istate (2, or 1 when *tout equals *t); a failure throws
// tovi::Error with the text "error istate = %d\n".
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
