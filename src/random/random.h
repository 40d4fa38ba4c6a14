// The process-wide random stream, multivariate normal draws and the LNA path
// sampler.
//
// rand_init creates and seeds the stream r (always MT19937, whatever
// GSL_RNG_TYPE says; the seed always overrides GSL_RNG_SEED), rand_end
// releases it and leaves r null, so that a draw after rand_end is an orderly
// error instead of a use of freed memory. A seed is an unsigned 32-bit value.
//
// Every routine exists twice. The internal one (namespace tovi) throws
// tovi::Error; internal callers of the GSL-reaching ones (rand_init, rmvnorm,
// sample_points) must hold a GslErrorScope. The exported one (extern "C",
// src/random/exports.cpp; sample_points, which reads the likelihood record,
// in src/contracts/sampling.cpp) is a boundary that holds the scope itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/time.h>

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_vector.h>

#include "support/gsl_support.h"

extern "C" {

// The generator type of the stream (gsl_rng_mt19937 after rand_init) and
// the stream itself; both null until the first rand_init, r null again after
// rand_end.
extern const gsl_rng_type* T;
extern gsl_rng* r;

// The LNA derivative function of the path sampler, in GSL's ODE-system form:
// fills dydt with the derivatives of all neq state values, returns 0 on
// success (any other value stops the integration).
typedef int (*odeiv_fn)(double t, const double y[], double dydt[], void* params);

std::uint32_t arandom_seed(void);
void rand_init(const std::uint32_t* seed);
void rand_end(void);

// One draw from N(mean, var) of dimension n into out; returns 0.
int rmvnorm(const gsl_rng* stream, int n, const gsl_vector* mean, const gsl_matrix* var,
            gsl_vector* out);

}  // extern "C"

namespace tovi {

struct GslRngFree {
    void operator()(gsl_rng* stream) const { gsl_rng_free(stream); }
};
using GslRng = std::unique_ptr<gsl_rng, GslRngFree>;

// The seed of the clock rule: microseconds + seconds in unsigned 32-bit
// arithmetic, wrapping.
std::uint32_t clock_seed(long seconds, long microseconds);

// Reads the clock; the seed functions take it as an argument so that a test
// can supply a fixed one.
using clock_fn = timeval (*)();
timeval system_clock();

// The first 4 bytes of the file device, in the machine's byte order; the
// clock seed when the file cannot be opened or holds fewer than 4 bytes.
std::uint32_t seed_from(const char* device, clock_fn clock);

// seed_from("/dev/random", system_clock).
std::uint32_t arandom_seed();

// Creates the stream r, seeded with *seed, or with arandom_seed() when seed
// is null. A stream left by an earlier rand_init is freed first.
void rand_init(const std::uint32_t* seed);

// Frees the stream and sets r to null; harmless when there is none.
void rand_end();

// The draw of rmvnorm. Throws when the stream is null, the dimensions do not
// agree with n, or the Cholesky factorisation refuses var.
void rmvnorm(const gsl_rng* stream, int n, const gsl_vector* mean, const gsl_matrix* var,
             gsl_vector* out);

// What the path sampler reads of a likelihood record: the LNA state holds
// neq values, of which neq - npar are species; the tolerances are those of
// GSL's embedded Runge-Kutta-Fehlberg (4, 5) control.
struct PathSettings {
    int system_size;
    int neq;
    int npar;
    double rtol;
    double atol;
};

// Integrates the LNA equations from the counts y0 at t0 to t1 and draws the
// counts at t1 from the stream r. Throws when r is null, the settings are
// inconsistent, or the covariance at t1 is refused by the Cholesky
// factorisation.
GslVector sample_points(const double* y0, double t0, double t1, void* params,
                        const PathSettings& settings, odeiv_fn f);

}  // namespace tovi
