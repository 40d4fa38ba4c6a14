// The LNA log-likelihood of the native contracts: the dispatcher, the four
// methods and the normal log-density under their exported names, each an
// adapter onto the one likelihood engine (src/problem), which the R layer's
// problems use as well.
//
// Each observation interval contributes one multivariate normal log-density
// of the counts observed at its end. The methods differ only in how they
// start the LNA state at the interval's start and scale the prediction:
//
//   code 0  logdens2  restart at the counts, prediction unscaled
//   code 1  logdens   restart at counts / Omega, mean Omega phi, covariance Omega V
//   code 3  logdens3  phi from the first row, integrated again for every interval
//   code 4  logdens4  phi from the first row, carried from interval to interval
//
// The contracts' covariance rule: a singular covariance (to the rounding of
// its factorisation) or one whose determinant is below zero has no density,
// and the term is NaN; a NaN total prints the parameters and is the
// evaluation error.
//
// Every function exists twice. The internal one (namespace tovi) throws
// tovi::Error and is what the library calls; the exported one (extern "C",
// src/contracts/likelihood_exports.cpp) is a boundary. The internal
// functions read their problem from a LikelihoodInput; the exported ones
// take it from the caller's model_context, which only they read.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "contracts/model_context.h"
#include "problem/degenerate_normal.h"
#include "support/gsl_support.h"

namespace tovi {

// What a log-likelihood evaluation reads: the observation matrix (nrows rows
// of stride doubles, as in model_context), the system size, the LNA state's
// length, the number of parameters, the method code, the solver tolerances
// and the model. It is read only; the data are the caller's.
struct LikelihoodInput {
    const double* data = nullptr;
    int nrows = 0;
    int stride = 0;
    int system_size = 1;
    int neq = 0;
    int npar = 0;
    int method = 0;
    double rtol = 0.0;
    double atol = 0.0;
    deriv_fn deriv = nullptr;
};

// The likelihood's part of a model_context.
LikelihoodInput likelihood_input(const model_context& record);

// The work of one normal log-density of dimension n (at least 1), made once
// and reused for any number of densities.
struct DensityWork {
    explicit DensityWork(int n);

    int n;
    DegenerateNormal normal;  // the engine's factorisation
};

// log N(x; mean, sigma) for an n x n covariance sigma by the engine's
// Cholesky factorisation (in its root-free form where a pivot is
// negative): NaN for a covariance that is singular to rounding or whose
// determinant is below zero. The inputs are not modified.
double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma);
double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma,
                DensityWork& work);

// The log-density term of the interval from obs_from at *t_from to obs_to at
// *t_to (the counts of n species). first_row is the series' first row (time
// and counts), which logdens3 integrates from and the restarting methods do
// not read. neq must be n(n+5)/2.
double logdens(const double* obs_from, const double* obs_to, const int* system_size,
               const double* t_from, const double* t_to, double* theta, int npar, int neq,
               int n, const double* rtol, const double* atol, deriv_fn deriv,
               const double* first_row);

double logdens2(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* first_row);

double logdens3(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* first_row);

// The whole log-likelihood under code 4 (0 with fewer than two rows).
double logdens4(const LikelihoodInput& input, double* theta);

// The log-likelihood of the input's data at the natural-scale parameters
// theta under its method code (0 for codes outside the table). A NaN total
// prints the parameters and throws the evaluation error.
double llik(const LikelihoodInput& input, double* theta);

// The same for the likelihood's part of a record: what the fitting loops
// call, with the rest of the record their own state.
double llik(model_context** ctx, double* theta);

}  // namespace tovi

extern "C" {

double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* Sigma);

double logdens(const double* obs_from, const double* obs_to, const int* system_size,
               const double* t_from, const double* t_to, double* theta, int npar, int neq,
               int n, const double* rtol, const double* atol, deriv_fn deriv,
               model_context** ctx);
double logdens2(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                model_context** ctx);
double logdens3(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                model_context** ctx);
double logdens4(model_context** ctx, double* theta);

double llik(model_context** ctx, double* theta);

}  // extern "C"
