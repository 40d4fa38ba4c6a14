/*
 * A native caller of tovi's random stream and path sampler, written the way
 * another package's C code would use them: R hands over the addresses of
 * tovi's routines (getNativeSymbolInfo(...)$address) and the .Call functions
 * below cast and call them, with GSL-form LNA models of their own.
 *
 * Models (parameters on the natural scale, state in concentrations):
 *
 *   immigration_death  0 -> X (k1), X -> 0 (k2 phi); neq = 3
 *       phi' = k1 - k2 phi, V' = -2 k2 V + k1 + k2 phi, m' = -k2 m
 *
 *   chain              0 -> A (k1), A -> B (k2 phi_A), B -> 0 (k3 phi_B); neq = 7
 *       J = [[-k2, 0], [k2, -k3]],
 *       D = [[k1 + k2 A, -k2 A], [-k2 A, k2 A + k3 B]],
 *       V' = J V + V J^T + D, m' = J m
 *
 * The chain is also exported in the derivative-function contract of the
 * entry points (chain_deriv), so calcdens can integrate the same equations
 * with tovi's own solver.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_vector.h>

/* sample_points reads system_size, neq, npar, rtol and atol of the record. */
#include "model_context.h"

typedef int (*odeiv_fn)(double t, const double y[], double dydt[], void* params);
typedef void (*rand_init_fn)(const uint32_t* seed);
typedef void (*rand_end_fn)(void);
typedef gsl_vector* (*sample_points_fn)(const double* y0, double t0, double t1, void* params,
                                        size_t unused, model_context** ctx, odeiv_fn f);

static int immigration_death(double t, const double y[], double dydt[], void* params)
{
    const double* k = (const double*) params;
    (void) t;
    dydt[0] = k[0] - k[1] * y[0];
    dydt[1] = -2.0 * k[1] * y[1] + k[0] + k[1] * y[0];
    dydt[2] = -k[1] * y[2];
    return GSL_SUCCESS;
}

static void chain_equations(const double* y, double* dydt, const double* k)
{
    const double a = y[0], b = y[1];
    const double v11 = y[2], v12 = y[3], v22 = y[4];
    const double m1 = y[5], m2 = y[6];
    dydt[0] = k[0] - k[1] * a;
    dydt[1] = k[1] * a - k[2] * b;
    dydt[2] = -2.0 * k[1] * v11 + k[0] + k[1] * a;
    dydt[3] = k[1] * v11 - (k[1] + k[2]) * v12 - k[1] * a;
    dydt[4] = 2.0 * k[1] * v12 - 2.0 * k[2] * v22 + k[1] * a + k[2] * b;
    dydt[5] = -k[1] * m1;
    dydt[6] = k[1] * m1 - k[2] * m2;
}

static int chain(double t, const double y[], double dydt[], void* params)
{
    (void) t;
    chain_equations(y, dydt, (const double*) params);
    return GSL_SUCCESS;
}

void chain_deriv(int* neq, double* t, double* y, double* ydot, double* par)
{
    (void) neq;
    (void) t;
    chain_equations(y, ydot, par);
}

/* The address inside a NativeSymbol external pointer. It is cast to the
 * routine's own type at the call site, as POSIX allows for dlsym results. */
static void* routine(SEXP address, const char* name)
{
    void* function = NULL;
    if (TYPEOF(address) == EXTPTRSXP)
        function = R_ExternalPtrAddr(address);
    if (function == NULL)
        Rf_error("random_caller: no address for %s", name);
    return function;
}

SEXP caller_rand_init(SEXP address, SEXP seed)
{
    rand_init_fn rand_init = (rand_init_fn) routine(address, "rand_init");
    if (Rf_isNull(seed)) {
        rand_init(NULL);
    } else {
        const uint32_t value = (uint32_t) Rf_asReal(seed);
        rand_init(&value);
    }
    return R_NilValue;
}

SEXP caller_rand_end(SEXP address)
{
    rand_end_fn rand_end = (rand_end_fn) routine(address, "rand_end");
    rand_end();
    return R_NilValue;
}

/* draws calls of sample_points from the same start; an m x draws matrix. */
SEXP caller_sample(SEXP address, SEXP model, SEXP y0, SEXP t0, SEXP t1, SEXP params,
                   SEXP system_size, SEXP rtol, SEXP atol, SEXP draws)
{
    sample_points_fn sample_points = (sample_points_fn) routine(address, "sample_points");
    const char* name = CHAR(STRING_ELT(model, 0));
    odeiv_fn f;
    int m;
    if (strcmp(name, "immigration_death") == 0) {
        f = immigration_death;
        m = 1;
    } else if (strcmp(name, "chain") == 0) {
        f = chain;
        m = 2;
    } else {
        Rf_error("random_caller: unknown model '%s'", name);
    }
    if (Rf_length(y0) != m)
        Rf_error("random_caller: '%s' needs %d start counts", name, m);

    model_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.system_size = Rf_asInteger(system_size);
    ctx.neq = m * (m + 5) / 2;
    ctx.npar = ctx.neq - m;
    ctx.rtol = Rf_asReal(rtol);
    ctx.atol = Rf_asReal(atol);
    model_context* handle = &ctx;

    const int n = Rf_asInteger(draws);
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, m, n));
    for (int d = 0; d < n; d++) {
        /* An R error inside sample_points leaves from here; nothing of ours
         * is held across the call but the protected result. */
        gsl_vector* draw = sample_points(REAL(y0), Rf_asReal(t0), Rf_asReal(t1), REAL(params),
                                         (size_t) d, &handle, f);
        for (int i = 0; i < m; i++)
            REAL(result)[(size_t) d * m + i] = gsl_vector_get(draw, i);
        gsl_vector_free(draw);
    }
    UNPROTECT(1);
    return result;
}

/* The first n standard normal draws of a fresh MT19937 stream with this seed:
 * what sample_points should consume after rand_init with the same seed. */
SEXP caller_normals(SEXP seed, SEXP n)
{
    const int count = Rf_asInteger(n);
    gsl_rng* stream = gsl_rng_alloc(gsl_rng_mt19937);
    if (stream == NULL)
        Rf_error("random_caller: cannot allocate a generator");
    gsl_rng_set(stream, (unsigned long) (uint32_t) Rf_asReal(seed));
    SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
    for (int i = 0; i < count; i++)
        REAL(result)[i] = gsl_ran_ugaussian(stream);
    gsl_rng_free(stream);
    UNPROTECT(1);
    return result;
}
