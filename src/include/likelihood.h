// The LNA log-likelihood: the dispatcher, the four methods and the normal
// log-density that scores every observation.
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
// Codes 3 and 4 reset the fluctuation means to the observed deviation from
// phi and score under mean Omega phi + sqrt(Omega) m.
//
// Every function exists twice. The internal one (namespace tovi) throws
// tovi::Error and is what the library calls; the exported one (extern "C",
// src/likelihood/exports.cpp) is a boundary holding a GslErrorScope. Internal
// callers must already hold a GslErrorScope. The internal functions read
// their problem from a LikelihoodInput; the exported ones take it from the
// caller's model_context, which only they read.
#pragma once

#include <vector>

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "gsl_support.h"
#include "model_context.h"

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

// The work objects of one normal log-density of dimension n, made once and
// reused for every observation of a likelihood evaluation.
struct DensityWork {
    explicit DensityWork(int n);

    GslMatrix lu;               // LU factors of the covariance
    GslMatrix inverse;          // the covariance's inverse
    GslPermutation permutation; // row pivots of the factorisation
    GslVector diff;             // x - mean
    GslVector product;          // inverse * diff
};

// log N(x; mean, sigma) for an n x n covariance sigma, read in full. The
// determinant comes from the LU factors, so a covariance that is not
// positive definite gives NaN through log(det) < 0; an exactly singular one
// gives NaN as well (see ldmvnorm.cpp). The inputs are not modified.
double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma);
double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* sigma,
                DensityWork& work);

// Everything one interval needs besides the model: the LNA state vector, the
// observation, mean and covariance handed to ldmvnorm, and its work objects.
// Sized once per likelihood evaluation for n species and neq state values.
struct IntervalWork {
    IntervalWork(int n, int neq);

    // First, so that its check of n runs before any other GSL allocation.
    DensityWork density;
    std::vector<double> y;
    GslVector x;
    GslVector mean;
    GslMatrix sigma;
};

// The log-density term of the interval from obs_from at *t_from to obs_to at
// *t_to, on the work objects of the evaluation. first_row is the series'
// first row (time and counts), which logdens3 integrates from and the
// restarting methods do not read.
double logdens(const double* obs_from, const double* obs_to, const int* system_size,
               const double* t_from, const double* t_to, double* theta, int npar, int neq,
               int n, const double* rtol, const double* atol, deriv_fn deriv,
               const double* first_row, IntervalWork& work);

double logdens2(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* first_row, IntervalWork& work);

double logdens3(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* first_row, IntervalWork& work);

// The whole log-likelihood under code 4 (0 with fewer than two rows).
double logdens4(const LikelihoodInput& input, double* theta);

// The log-likelihood of the input's data at the natural-scale parameters
// theta under its method code (0 for codes outside the table). A NaN total
// prints the parameters and throws the evaluation error.
double llik(const LikelihoodInput& input, double* theta);

// The same for the likelihood's part of a record: what the fitting loops
// call, with the rest of the record their own state.
double llik(model_context** ctx, double* theta);

// Building blocks shared by the methods.

// LNA state at a restart: macroscopic part counts[j] / scale, covariance
// triangle and fluctuation means zero.
void start_state(double* y, int n, int neq, const double* counts, double scale);

// Integrates y in place from *t_from to *t_to on copies of the two times and
// tolerances, so that none of the caller's variables changes.
void advance(double* y, const double* t_from, const double* t_to, double* theta, int* neq,
             deriv_fn deriv, const double* rtol, const double* atol);

// Fills both triangles of sigma with scale times the covariance triangle of y.
void fill_covariance(gsl_matrix* sigma, const double* y, int n, double scale);

// Copies the n observed values into x.
void fill_observation(gsl_vector* x, const double* counts, int n);

// Says, as a capture note (host_note), why the term of the interval from
// t_from to t_to just scored on work is not a number: a state that is not
// finite, a species with variance 0, a singular or a not positive definite
// covariance. Called for the first such term of an evaluation only.
void note_undefined_term(const IntervalWork& work, int n, double t_from, double t_to);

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
