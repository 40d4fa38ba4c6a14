// The random stream and the normal draws under their exported names, for
// native callers.
//
// Each is a boundary (boundary.h); those that reach GSL hold its error
// handler for the call, so a GSL failure ends only the R call.

#include "random/random.h"
#include "support/boundary.h"

extern "C" {

std::uint32_t arandom_seed(void)
{
    std::uint32_t seed = 0;
    tovi::guard([&] { seed = tovi::arandom_seed(); });
    return seed;
}

void rand_init(const std::uint32_t* seed)
{
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::rand_init(seed);
    });
}

void rand_end(void)
{
    tovi::guard([] { tovi::rand_end(); });
}

int rmvnorm(const gsl_rng* stream, int n, const gsl_vector* mean, const gsl_matrix* var,
            gsl_vector* out)
{
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::rmvnorm(stream, n, mean, var, out);
    });
    return 0;
}

}  // extern "C"
