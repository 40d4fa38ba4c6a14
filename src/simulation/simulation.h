// Exact (Gillespie) paths and LNA paths of a reaction network.
//
// Both fill an output block of nsim x ntimes rows and n columns, column-major
// with rows series by series: the count of species j at time k of series s
// sits at out[(s * ntimes + k) + j * nsim * ntimes]. Row 0 of every series is
// the initial state at times[0].
#pragma once

#include "lna/input_pieces.h"
#include <cstddef>
#include <cstdint>

#include "random/random.h"

namespace tovi {

// Counts stay below 2^53. Every whole number up to 2^53 is a double, but
// 2^53 + 1 rounds back to 2^53; below the limit a change by a whole number
// is computed exactly, and a result beyond it is seen as beyond.
constexpr double count_limit = 9007199254740992.0;

// The generated propensity of one reaction at the time t and the counts x:
// c the reactions' stochastic constants, k the parameters on the
// concentration scale followed by the numbers of the inputs' piece
// (input_pieces.h), omega the system size.
using propensity_fn = double (*)(int reaction, double t, const double* x, const double* c,
                                 const double* k, double omega);

// An upper bound of that propensity over the times [t0, t1] of one piece of
// the inputs at the counts x (the generated tovi_propensity_bound).
using propensity_bound_fn = double (*)(int reaction, double t0, double t1, const double* x,
                                       const double* c, const double* k, double omega);

// The draws of the simulation: uniform on (0, 1), standard exponential and
// binomial (of size n, a whole number, and probability p), for the
// thinning events of a schedule. Inside R these are R's own unif_rand,
// exp_rand and rbinom.
struct RandomSource {
    double (*uniform)();
    double (*exponential)();
    double (*binomial)(double n, double p);
};

// A network as the exact simulation reads it. Reaction j changes the counts
// of species change_species[i] by change_delta[i] for i in
// [change_start[j], change_start[j + 1]), and its event can alter the
// propensities of reactions depends[i] for i in [depends_start[j],
// depends_start[j + 1]): those that read a species it changes. Indices are
// 0-based. The names serve the error messages only.
struct Network {
    int species;
    int reactions;
    const int* change_start;
    const int* change_species;
    const double* change_delta;
    const int* depends_start;
    const int* depends;
    propensity_fn propensity;
    const double* constants;   // c, one per reaction
    const double* parameters;  // k, npar values
    int npar;
    // The inputs' pieces, whose numbers follow the parameters in k; null
    // without inputs or events. At a break the propensities change, and the
    // events of the break act on the counts (an observation at that time
    // sees the counts before them).
    const InputPieces* inputs;
    double omega;
    const char* const* species_names;
    const char* const* reaction_names;
    // The reactions whose propensities also change between breaks (their
    // rate laws read the time or an interpolated input): varying[j] is 1
    // for those, 0 for the others, and bound bounds them over a stretch of
    // time. Both null when no propensity changes between breaks.
    const int* varying = nullptr;
    propensity_bound_fn bound = nullptr;
};

struct PathRequest {
    const double* initial;  // counts at times[0], one per species
    const double* times;    // increasing
    std::size_t ntimes;
    std::size_t nsim;
    double max_events;  // per series
};

// nsim exact paths of the network. The state recorded at times[k] is the
// state after the last event at or before times[k]. Propensities that
// change between breaks are simulated exactly by thinning (gillespie.cpp).
// Throws tovi::Error
// naming the series and the time when a series reaches max_events, when a
// count would leave [0, 2^53), or
// when a propensity is negative or not finite or cannot be bounded, or
// exceeds its bound; a pending interrupt becomes
// tovi::RUnwind (host_check_interrupt). events receives the number of
// events of each series.
void gillespie_paths(const Network& network, const PathRequest& request, RandomSource random,
                     double* out, double* events);

// nsim LNA paths by the library's path sampler: one call of sample_points
// per interval, each starting from the previous draw, with the stream r
// seeded by seed for the length of the call (a stream a native caller holds
// is put back afterwards). rtol and atol are the sampler's tolerances;
// species names serve the error messages. With inputs, every interval is
// integrated piece by piece of them, their numbers after the nparameters
// values of parameters.
struct LnaRequest {
    odeiv_fn sampler;
    const double* parameters;
    int nparameters;
    const InputPieces* inputs;  // null without inputs
    int species;
    int system_size;
    double rtol;
    double atol;
    std::uint32_t seed;
};

void lna_paths(const LnaRequest& lna, const PathRequest& request, double* out);

}  // namespace tovi
