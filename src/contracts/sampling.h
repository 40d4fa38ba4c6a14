// The LNA path sampler under its exported name, reading its settings from a
// likelihood record (model_context.h).
#pragma once

#include <cstddef>

#include <gsl/gsl_vector.h>

#include "contracts/model_context.h"
#include "random/random.h"

extern "C" {

// Integrates the LNA equations from the counts y0 at t0 to t1 and draws the
// counts at t1 from the stream r. The fifth argument is not used. The result
// is the caller's, to be freed with gsl_vector_free.
gsl_vector* sample_points(const double* y0, double t0, double t1, void* params,
                          std::size_t unused, model_context** ctx, odeiv_fn f);

}  // extern "C"
