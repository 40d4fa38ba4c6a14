/*
 * tovi's per-call record as a native caller declares it, field for field as
 * the library lays it out (the library's own declaration is C++ and is not
 * installed with the package). The profile tests check values that depend
 * on every field the routines read, so a layout that drifted apart would
 * show there.
 */
#ifndef TOVI_TEST_MODEL_CONTEXT_H
#define TOVI_TEST_MODEL_CONTEXT_H

#include <gsl/gsl_vector.h>

typedef void (*deriv_fn)(int*, double*, double*, double*, double*);

typedef struct model_context {
    double* data;
    int nrows;
    int stride;
    int system_size;
    int neq;
    int npar;
    int maxiter;
    double tol;
    double hess_step;
    double rtol;
    double atol;
    gsl_vector* logpar;
    gsl_vector* steps;
    double* base_logpar;
    deriv_fn deriv;
    int penalise;
    int method;
    int* orders;
    double penalty_weight;
    int pindex;
    int pindex2;
    double pvalue;
    double pvalue2;
    int verbose;
} model_context;

#endif
