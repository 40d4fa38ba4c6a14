// The .Call entry points of simulation from R.
//
//   .Call(C_simulate_gillespie, propensity, initial, times, nsim, constants,
//         parameters, omega, change_start, change_species, change_delta,
//         depends_start, depends, max_events, species_names, reaction_names,
//         breaks, numbers, events, varying, bound)
//
// breaks and numbers are the inputs' pieces (input_pieces.h), empty for a
// model without inputs; parameters then holds the parameters only. events
// is NULL or the events on the counts at the breaks, list(start, species,
// action, value) as input_pieces.h reads them. varying is NULL, or one
// integer per reaction, 1 for those whose propensities change between
// breaks, which bound (the model's tovi_propensity_bound) bounds over a
// stretch of time; bound is NULL when varying is.
//   .Call(C_simulate_lna, sampler, initial, times, nsim, parameters,
//         system_size, rtol, atol, breaks, numbers)
//
// with the inputs' pieces as for the exact paths.
//
// Both return the counts as one double vector in the layout of
// simulation.h (series after series, a column per species), the exact paths
// with the attribute "events" (the events of each series), and draw from
// R's generator: the exact paths directly, the LNA paths through the
// sampler's stream, seeded by one uniform draw. R's generator state is
// written back however the call ends, so an error or an interrupt leaves
// .Random.seed where the draws stopped.
//
// Every argument is checked first. Then, with no C++ object alive, the
// result is allocated and R's generator state read (both may jump); the
// computation runs inside the boundary, which writes the generator state
// back after the body has unwound.

#include <cmath>
#include <cstdint>

#include <R.h>
#include <R_ext/Random.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "entry/arguments.h"
#include "simulation/simulation.h"
#include "support/boundary.h"

namespace {

void* native_address(const tovi::ArgumentChecker& check, SEXP value, const char* name,
                     const char* what)
{
    if (TYPEOF(value) != EXTPTRSXP)
        check.fail("'%s' must be an external pointer to the model's %s "
                   "(model_symbols(model)$...$address)",
                   name, what);
    void* address = R_ExternalPtrAddr(value);
    if (address == nullptr)
        check.fail("'%s' is a null pointer (was the model's library unloaded?)", name);
    return address;
}

// Initial counts, the times and nsim: the request shared by both methods.
tovi::PathRequest check_paths(const tovi::ArgumentChecker& check, SEXP initial, SEXP times,
                              SEXP nsim, bool whole_counts)
{
    tovi::PathRequest request{};
    request.initial = check.real_vector(initial, "initial", 1, "at least one species");
    const R_xlen_t n = XLENGTH(initial);
    if (n > tovi::most_species)
        check.fail("'initial' has %lld species; at most %d are supported",
                   static_cast<long long>(n), tovi::most_species);
    for (R_xlen_t i = 0; i < n; ++i) {
        const double x = request.initial[i];
        if (!(x >= 0.0 && x < tovi::count_limit))
            check.fail("'initial' must hold counts of at least 0 and below 2^53 (element %lld "
                       "is %g)",
                       static_cast<long long>(i + 1), x);
        if (whole_counts && x != std::floor(x))
            check.fail("'initial' must hold whole counts (element %lld is %g)",
                       static_cast<long long>(i + 1), x);
    }
    request.times = check.real_vector(times, "times", 1, "the time of the initial state");
    request.ntimes = static_cast<std::size_t>(XLENGTH(times));
    for (std::size_t k = 0; k < request.ntimes; ++k) {
        if (!std::isfinite(request.times[k]))
            check.fail("'times' must be finite (element %zu is %g)", k + 1, request.times[k]);
        if (k > 0 && !(request.times[k] > request.times[k - 1]))
            check.fail("'times' must increase (element %zu is %g after %g)", k + 1,
                       request.times[k], request.times[k - 1]);
    }
    const int series = check.integer_scalar(nsim, "nsim");
    if (series < 1)
        check.fail("'nsim' must be at least 1, not %d", series);
    request.nsim = static_cast<std::size_t>(series);
    const double cells = static_cast<double>(request.nsim) * static_cast<double>(request.ntimes) *
                         static_cast<double>(n);
    if (cells > static_cast<double>(R_XLEN_T_MAX))
        check.fail("nsim x length(times) x species = %g values is more than R can hold", cells);
    return request;
}

const double* finite_parameters(const tovi::ArgumentChecker& check, SEXP parameters)
{
    const double* values = check.real_vector(parameters, "parameters", 0, "the model");
    for (R_xlen_t p = 0; p < XLENGTH(parameters); ++p) {
        if (!std::isfinite(values[p]))
            check.fail("'parameters' must be finite (element %lld is %g)",
                       static_cast<long long>(p + 1), values[p]);
    }
    return values;
}

// A compressed list: start has count + 1 entries from 0 up to the length of
// index, and every index lies in [0, limit).
const int* check_compressed(const tovi::ArgumentChecker& check, SEXP start, SEXP index,
                            int count, int limit, const char* start_name,
                            const char* index_name)
{
    const int* first = check.integer_vector(start, start_name, count + 1, "one per reaction + 1");
    const int* entries = check.integer_vector(index, index_name, 0, "the network");
    const R_xlen_t length = XLENGTH(index);
    if (first[0] != 0 || first[count] != length)
        check.fail("'%s' must run from 0 to the length of '%s' (%lld)", start_name, index_name,
                   static_cast<long long>(length));
    for (int j = 0; j < count; ++j) {
        if (first[j + 1] < first[j])
            check.fail("'%s' must not decrease (element %d)", start_name, j + 2);
    }
    for (R_xlen_t i = 0; i < length; ++i) {
        if (entries[i] < 0 || entries[i] >= limit)
            check.fail("'%s' must hold 0-based indices below %d (element %lld is %d)", index_name,
                       limit, static_cast<long long>(i + 1), entries[i]);
    }
    return entries;
}

// The C strings of a checked character vector, in transient storage of the
// call (the strings themselves are R's).
const char** name_table(SEXP names, R_xlen_t count)
{
    const char** table = reinterpret_cast<const char**>(R_alloc(count + 1, sizeof(char*)));
    for (R_xlen_t i = 0; i < count; ++i)
        table[i] = CHAR(STRING_ELT(names, i));
    return table;
}

struct GillespieCall {
    tovi::Network network;
    tovi::PathRequest request;
    tovi::InputPieces inputs;  // network.inputs points here once the call is checked
};

GillespieCall check_gillespie(SEXP propensity, SEXP initial, SEXP times, SEXP nsim,
                              SEXP constants, SEXP parameters, SEXP omega, SEXP change_start,
                              SEXP change_species, SEXP change_delta, SEXP depends_start,
                              SEXP depends, SEXP max_events, SEXP breaks, SEXP numbers,
                              SEXP events, SEXP varying, SEXP bound)
{
    const tovi::ArgumentChecker check("simulate_gillespie");
    GillespieCall call{};
    tovi::Network& net = call.network;
    call.request = check_paths(check, initial, times, nsim, true);
    net.species = static_cast<int>(XLENGTH(initial));
    net.propensity = reinterpret_cast<tovi::propensity_fn>(
        native_address(check, propensity, "propensity", "propensity function"));

    net.constants = check.real_vector(constants, "constants", 1, "at least one reaction");
    if (XLENGTH(constants) > 1000000)
        check.fail("'constants' has %lld reactions; at most 1e6 are supported",
                   static_cast<long long>(XLENGTH(constants)));
    net.reactions = static_cast<int>(XLENGTH(constants));
    for (int j = 0; j < net.reactions; ++j) {
        if (!(net.constants[j] >= 0.0 && std::isfinite(net.constants[j])))
            check.fail("'constants' must be finite and non-negative (element %d is %g)", j + 1,
                       net.constants[j]);
    }
    net.parameters = finite_parameters(check, parameters);
    net.npar = static_cast<int>(XLENGTH(parameters));
    call.inputs = check.input_pieces(breaks, numbers, events, net.species);
    net.omega = check.real_scalar(omega, "omega");
    if (!(net.omega > 0.0 && std::isfinite(net.omega)))
        check.fail("'omega' must be a positive number, not %g", net.omega);

    net.change_species = check_compressed(check, change_start, change_species, net.reactions,
                                          net.species, "change_start", "change_species");
    net.change_start = INTEGER(change_start);
    net.change_delta = check.real_vector(change_delta, "change_delta", XLENGTH(change_species),
                                         "one per entry of 'change_species'");
    for (R_xlen_t i = 0; i < XLENGTH(change_species); ++i) {
        if (!(std::fabs(net.change_delta[i]) >= 1.0 && std::fabs(net.change_delta[i]) <= 1e6) ||
            net.change_delta[i] != std::floor(net.change_delta[i]))
            check.fail("'change_delta' must hold whole nonzero changes (element %lld is %g)",
                       static_cast<long long>(i + 1), net.change_delta[i]);
    }
    net.depends = check_compressed(check, depends_start, depends, net.reactions, net.reactions,
                                   "depends_start", "depends");
    net.depends_start = INTEGER(depends_start);

    call.request.max_events = check.real_scalar(max_events, "max_events");
    if (!(call.request.max_events >= 0.0))
        check.fail("'max_events' must be at least 0, not %g", call.request.max_events);

    if (varying != R_NilValue) {
        net.varying = check.integer_vector(varying, "varying", net.reactions,
                                           "one per reaction");
        if (XLENGTH(varying) != net.reactions)
            check.fail("'varying' must hold one value per reaction (%d)", net.reactions);
        for (int j = 0; j < net.reactions; ++j)
            if (net.varying[j] != 0 && net.varying[j] != 1)
                check.fail("'varying' must hold 0 or 1 (element %d is %d)", j + 1,
                           net.varying[j]);
        net.bound = reinterpret_cast<tovi::propensity_bound_fn>(
            native_address(check, bound, "bound", "propensity bound function"));
    } else if (bound != R_NilValue) {
        check.fail("'bound' must be NULL when 'varying' is");
    }
    return call;
}

struct LnaCall {
    tovi::LnaRequest lna;
    tovi::PathRequest request;
    tovi::InputPieces inputs;  // lna.inputs points here once the call is checked
};

LnaCall check_lna(SEXP sampler, SEXP initial, SEXP times, SEXP nsim, SEXP parameters,
                  SEXP system_size, SEXP rtol, SEXP atol, SEXP breaks, SEXP numbers)
{
    const tovi::ArgumentChecker check("simulate_lna");
    LnaCall call{};
    call.request = check_paths(check, initial, times, nsim, false);
    call.lna.species = static_cast<int>(XLENGTH(initial));
    call.lna.sampler = reinterpret_cast<odeiv_fn>(
        native_address(check, sampler, "sampler", "sampler derivative"));
    call.lna.parameters = finite_parameters(check, parameters);
    call.lna.nparameters = static_cast<int>(XLENGTH(parameters));
    call.inputs = check.input_pieces(breaks, numbers);
    call.lna.system_size = check.integer_scalar(system_size, "system_size");
    if (call.lna.system_size < 1)
        check.fail("'system_size' must be at least 1, not %d", call.lna.system_size);
    call.lna.rtol = check.real_scalar(rtol, "rtol");
    call.lna.atol = check.real_scalar(atol, "atol");
    if (!(call.lna.rtol > 0.0 && call.lna.rtol <= 1.0))
        check.fail("'rtol' must be above 0 and at most 1, not %g", call.lna.rtol);
    if (!(call.lna.atol > 0.0 && call.lna.atol <= 1.0))
        check.fail("'atol' must be above 0 and at most 1, not %g", call.lna.atol);
    return call;
}

SEXP allocate_counts(const tovi::PathRequest& request, R_xlen_t species)
{
    return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(request.nsim * request.ntimes) *
                                       species);
}

}  // namespace

extern "C" SEXP simulate_gillespie(SEXP propensity, SEXP initial, SEXP times, SEXP nsim,
                                   SEXP constants, SEXP parameters, SEXP omega,
                                   SEXP change_start, SEXP change_species, SEXP change_delta,
                                   SEXP depends_start, SEXP depends, SEXP max_events,
                                   SEXP species_names, SEXP reaction_names, SEXP breaks,
                                   SEXP numbers, SEXP state_events, SEXP varying, SEXP bound)
{
    GillespieCall call{};
    tovi::guard([&] {
        call = check_gillespie(propensity, initial, times, nsim, constants, parameters, omega,
                               change_start, change_species, change_delta, depends_start,
                               depends, max_events, breaks, numbers, state_events, varying,
                               bound);
    });
    call.network.inputs = &call.inputs;
    const tovi::ArgumentChecker check("simulate_gillespie");
    tovi::guard([&] {
        if (TYPEOF(species_names) != STRSXP || XLENGTH(species_names) != call.network.species)
            check.fail("'species_names' must be a character vector of %d names",
                       call.network.species);
        if (TYPEOF(reaction_names) != STRSXP ||
            XLENGTH(reaction_names) != call.network.reactions)
            check.fail("'reaction_names' must be a character vector of %d names",
                       call.network.reactions);
    });
    call.network.species_names = name_table(species_names, call.network.species);
    call.network.reaction_names = name_table(reaction_names, call.network.reactions);

    // R_alloc, the allocation of the result and GetRNGstate may end the call;
    // no C++ object is alive here.
    SEXP out = PROTECT(allocate_counts(call.request, call.network.species));
    SEXP events = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(call.request.nsim)));
    GetRNGstate();
    tovi::guard(
        [&] {
            tovi::gillespie_paths(call.network, call.request,
                                  tovi::RandomSource{unif_rand, exp_rand, rbinom}, REAL(out),
                                  REAL(events));
        },
        [] { PutRNGstate(); });
    Rf_setAttrib(out, Rf_install("events"), events);
    UNPROTECT(2);
    return out;
}

extern "C" SEXP simulate_lna(SEXP sampler, SEXP initial, SEXP times, SEXP nsim,
                             SEXP parameters, SEXP system_size, SEXP rtol, SEXP atol,
                             SEXP breaks, SEXP numbers)
{
    LnaCall call{};
    tovi::guard([&] {
        call = check_lna(sampler, initial, times, nsim, parameters, system_size, rtol, atol,
                         breaks, numbers);
    });
    call.lna.inputs = &call.inputs;
    SEXP out = PROTECT(allocate_counts(call.request, call.lna.species));
    GetRNGstate();
    // One uniform on (0, 1) makes the 32-bit seed of the sampler's stream.
    call.lna.seed = static_cast<std::uint32_t>(std::floor(unif_rand() * 4294967296.0));
    tovi::guard([&] { tovi::lna_paths(call.lna, call.request, REAL(out)); },
                [] { PutRNGstate(); });
    UNPROTECT(1);
    return out;
}
