// The process-wide random stream and its seeding.

#include <cstdio>

#include "random/random.h"

extern "C" {

const gsl_rng_type* T = nullptr;
gsl_rng* r = nullptr;

}  // extern "C"

namespace tovi {

std::uint32_t clock_seed(long seconds, long microseconds)
{
    return static_cast<std::uint32_t>(static_cast<std::uint32_t>(microseconds) +
                                      static_cast<std::uint32_t>(seconds));
}

timeval system_clock()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

std::uint32_t seed_from(const char* device, clock_fn clock)
{
    if (std::FILE* source = std::fopen(device, "r")) {
        std::uint32_t seed = 0;
        const std::size_t items = std::fread(&seed, sizeof seed, 1, source);
        std::fclose(source);
        // A short read would leave a seed made partly of our own zero bytes;
        // the clock is the better fallback.
        if (items == 1)
            return seed;
    }
    const timeval now = clock();
    return clock_seed(now.tv_sec, now.tv_usec);
}

std::uint32_t arandom_seed()
{
    return seed_from("/dev/random", system_clock);
}

void rand_init(const std::uint32_t* seed)
{
    // Only for GSL's sake: both of its choices are overridden below. An
    // unknown GSL_RNG_TYPE is reported through the error handler in force
    // (the caller's GslErrorScope) and is of no consequence here.
    gsl_rng_env_setup();
    T = gsl_rng_mt19937;

    GslRng stream(gsl_rng_alloc(T));
    if (!stream)
        throw Error("rand_init: cannot allocate the random stream");
    gsl_rng_set(stream.get(), seed != nullptr ? *seed : arandom_seed());

    // A caller that initialises twice without rand_end would otherwise lose
    // the earlier generator.
    rand_end();
    r = stream.release();
}

void rand_end()
{
    gsl_rng_free(r);
    r = nullptr;
}

}  // namespace tovi
