// Fitting and inference on the log-parameter scale: the objectives handed to
// GSL's minimisers and differentiator, the simplex and gradient maximisers,
// profile likelihoods, the numerical Hessian and the two reports.
//
// Rate parameters are fitted through their logarithms: a minimiser moves a
// gsl_vector of log-parameters, and every objective exponentiates it into the
// natural-scale array that llik expects. Every objective returns minus the
// log-likelihood, a quantity to minimise.
//
// Every function exists twice. The internal one (namespace tovi) throws
// tovi::Error, or whatever llik and the host throw, and is what the library
// calls; the exported one (extern "C", src/contracts/fitting/exports.cpp) is a
// boundary holding a GslErrorScope. Internal callers must already hold a
// GslErrorScope.
//
// The fitting routines keep their progress in the record: optim, optim2 and
// proflik leave their best point in logpar; numgrad and my_fdf re-point
// base_logpar at the vector they differentiate and leave pindex at npar - 1.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "contracts/model_context.h"

extern "C" {

// The multimin form of an objective: a point and an untyped parameter pointer.
typedef double (*objective_fn)(const gsl_vector* x, void* params);

}  // extern "C"

namespace tovi {

// Objectives. x holds npar log-parameters unless said otherwise.

// Minus the log-likelihood of exp(x); with penalise 1, minus the barrier
// penalty_weight * sum(log(w) + log(1 - w / 3)) as well, where w is the rate
// on the concentration scale for method 1 and exp(x) otherwise.
double my_f(const gsl_vector* x, model_context* record);

// f = my_f(x), then g = numgrad(x).
void my_fdf(const gsl_vector* x, model_context* record, double* f, gsl_vector* g);

// Central-difference gradient of minus the log-likelihood (never of the
// penalty), one gsl_deriv_central per log-parameter with step 1e-5.
void numgrad(const gsl_vector* x, model_context* record, gsl_vector* g);

// Minus the log-likelihood as a function of log-parameter pindex alone, the
// others at base_logpar. mlik2 is the same function under a second name.
double mlik(double v, model_context* record);

// Minus the log-likelihood with the entries of x as the natural-scale
// parameters themselves.
double my_f2(const gsl_vector* x, model_context* record);

// Minus the log-likelihood with parameter pindex fixed at pvalue (natural
// scale); x holds the other npar - 1 log-parameters in index order.
double proflik_f(const gsl_vector* x, model_context* record);

// The same with pindex2 fixed at pvalue2 as well; x holds npar - 2 entries.
double proflik2_f(const gsl_vector* x, model_context* record);

// Maximisers. Both start from logpar and leave the best point reached in it,
// converged or not, and return 0; progress goes to the console.

// Nelder-Mead simplex with initial steps `steps`, converged when the simplex
// size is below tol; at most maxiter iterations (unsigned, so a negative
// maxiter never ends the loop by itself).
int optim(model_context** ctx);

// Vector BFGS on numerical gradients, converged when the gradient norm is
// below tol; at most maxiter iterations (unsigned).
int optim2(model_context** ctx);

// Profiles: minus the log-likelihood minimised over the free parameters with
// pindex (and pindex2) fixed, by the simplex; a profile that does not
// converge records the warning "for theta[%d] the proflik did not converge".
// proflik writes the free parameters of its optimum back into logpar;
// proflik2 leaves logpar as it is.
double proflik(model_context** ctx);
double proflik2(model_context** ctx);

// Finite-difference Hessian of f at x with step h into the n x n matrix H:
// five-point second differences on the diagonal, four-point mixed
// differences above it, mirrored below. The working point lives in the last
// row of H, so nothing is allocated; f is called 1 + 4n + 2n(n - 1) times.
// Returns GSL_EINVAL when f, H or x is missing or H is not n x n, GSL_EDOM
// when h is not positive, leaving H untouched; 0 otherwise.
int hessian(const gsl_vector* x, objective_fn f, void* params, double h, gsl_matrix* H);

// The reports of a fit at the log-parameter estimates x (npar entries).
// varcov fills the upper limits, estimates and lower limits of approximate
// 95 % confidence intervals from the inverse Hessian of my_f, converted back
// to the concentration scale for method 0; a negative variance gives NaN
// limits. genres fills exp(x), never converted.
void varcov(model_context** ctx, const gsl_vector* x, double* uc, double* es, double* lc);
void genres(model_context** ctx, const gsl_vector* x, double* es);

}  // namespace tovi

extern "C" {

double my_f(const gsl_vector* x, void* params);
void my_fdf(const gsl_vector* x, void* params, double* f, gsl_vector* g);
void numgrad(const gsl_vector* x, void* params, gsl_vector* g);
double mlik(double v, void* params);
double mlik2(double v, void* params);
double my_f2(const gsl_vector* x, void* params);

int optim(model_context** ctx);
int optim2(model_context** ctx);
double proflik(model_context** ctx);
double proflik2(model_context** ctx);
int hessian(const gsl_vector* x, objective_fn f, void* params, double h, gsl_matrix* H);

// varcov and genres return R lists; they are declared in report.h.

}  // extern "C"
