// The per-call record of the likelihood and fitting paths.
//
// One record serves exactly one entry-point call. It and the copies it points
// at come from R's transient allocator, which reclaims them when the call
// ends; "in place" fields point into the R arguments themselves. Functions
// that take the record receive a handle: the address of the caller's variable
// holding the record's address. GSL callbacks receive the record's address.
//
// Observation matrix: nrows rows of stride doubles, row-major; row k starts at
// data[k * stride] and holds the observation time followed by the counts of
// the n = stride - 1 species.
//
// The layout is part of the native interface: callers of proflik, proflik2
// and the fitting routines build the record themselves. It is therefore one
// record, read in parts: the likelihood reads the observations, the system
// size, neq, npar, the method, the tolerances and the model
// (likelihood_input(), likelihood.h); the fitting loops (fitting/) the
// optimiser, penalty and profile settings; the path sampler's export
// (sample_points, sampling.cpp) the system size, neq, npar and the
// tolerances. Nothing here is a
// function: the record is data, and the code that reads it lives with its
// readers. The method codes are in likelihood_methods.h.
//
// What the record holds, by reader:
//   likelihood   data nrows stride system_size neq npar method rtol atol deriv
//   fitting      maxiter tol hess_step logpar steps base_logpar orders
//                penalise penalty_weight
//   profiles     pindex pindex2 pvalue pvalue2 verbose
#pragma once

#include <gsl/gsl_vector.h>

#include "lna/lna.h"
#include "problem/likelihood_methods.h"

extern "C" {

struct model_context {
    double* data;           // observation matrix
    int nrows;              // rows of the observation matrix
    int stride;             // doubles per row: 1 + n
    int system_size;        // Omega: molecule count = Omega x concentration
    int neq;                // length of the LNA state vector
    int npar;               // number of model parameters
    int maxiter;            // optimiser iteration limit
    double tol;             // optimiser convergence tolerance
    double hess_step;       // finite-difference step of the Hessian
    double rtol;            // solver relative tolerance
    double atol;            // solver absolute tolerance
    gsl_vector* logpar;     // log-parameters being fitted
    gsl_vector* steps;      // initial simplex step of each log-parameter
    double* base_logpar;    // log-parameters of the point a derivative is taken at
    deriv_fn deriv;         // the model's derivative function
    int penalise;           // 1 adds the penalty term to the objective
    int method;             // likelihood method code
    int* orders;            // reaction order of each parameter
    double penalty_weight;  // weight of the penalty term
    int pindex;             // parameter varied by the gradient / fixed by a profile
    int pindex2;            // second fixed parameter of a two-parameter profile
    double pvalue;          // natural-scale value of the fixed parameter pindex
    double pvalue2;         // natural-scale value of the fixed parameter pindex2
    int verbose;            // 1 prints profile progress every 50 iterations
};

}  // extern "C"
