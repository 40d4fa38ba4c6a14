// LNA paths through the library's path sampler.
//
// sample_points propagates the LNA from the counts at one time to the next
// and draws the counts there; a path is one call per interval, each starting
// from the previous draw. The initial state has no covariance, so the first
// row of every path is the initial state itself and the sampler is called
// only for later times.

#include <cstring>
#include <string>
#include <vector>

#include "lna/lna.h"
#include "random/random.h"
#include "simulation/simulation.h"
#include "support/error.h"
#include "support/gsl_support.h"
#include "support/host.h"

namespace tovi {

namespace {

// Intervals between two looks for a user interrupt (the sampler looks only
// within long integrations, and a path may have many short intervals).
constexpr std::size_t intervals_per_interrupt_check = 1000;

// The process-wide stream r, seeded for one call. A stream that a native
// caller had set up is set aside and put back, so simulating from R does not
// disturb it.
class SeededStream {
public:
    explicit SeededStream(std::uint32_t seed) : saved_(r)
    {
        r = nullptr;
        try {
            rand_init(&seed);
        } catch (...) {
            r = saved_;
            throw;
        }
    }
    ~SeededStream()
    {
        rand_end();
        r = saved_;
    }
    SeededStream(const SeededStream&) = delete;
    SeededStream& operator=(const SeededStream&) = delete;

private:
    gsl_rng* saved_;
};

}  // namespace

void lna_paths(const LnaRequest& lna, const PathRequest& request, double* out)
{
    GslErrorScope gsl_errors;
    SeededStream stream(lna.seed);

    const int n = lna.species;
    PathSettings settings{};
    settings.system_size = lna.system_size;
    settings.neq = lna_neq(n);
    settings.npar = settings.neq - n;
    settings.rtol = lna.rtol;
    settings.atol = lna.atol;

    const std::size_t rows = request.nsim * request.ntimes;
    std::vector<double> y(static_cast<std::size_t>(n));
    // The parameters, then the numbers of the inputs' piece that
    // sample_points writes as it goes.
    const bool inputs = lna.inputs != nullptr && !lna.inputs->empty();
    std::vector<double> values(lna.parameters, lna.parameters + lna.nparameters);
    values.resize(static_cast<std::size_t>(lna.nparameters + (inputs ? lna.inputs->width : 0)));
    double* slots = values.data() + lna.nparameters;
    std::size_t intervals = 0;

    for (std::size_t s = 0; s < request.nsim; ++s) {
        double* first = out + s * request.ntimes;
        for (int i = 0; i < n; ++i) {
            y[i] = request.initial[i];
            first[static_cast<std::size_t>(i) * rows] = y[i];
        }
        for (std::size_t k = 1; k < request.ntimes; ++k) {
            GslVector draw;
            try {
                draw = sample_points(y.data(), request.times[k - 1], request.times[k],
                                     values.data(), settings, lna.sampler,
                                     inputs ? lna.inputs : nullptr, slots);
            } catch (const Error& error) {
                // A rate law's failure names its reaction and time itself.
                if (error.rate_law_fault() != nullptr)
                    throw;
                std::string message = "simulate: the LNA path of series " +
                                      std::to_string(s + 1) + " failed at time ";
                char time[32];
                std::snprintf(time, sizeof time, "%.6g", request.times[k]);
                message += time;
                message += ": ";
                message += error.what();
                if (std::strstr(error.what(), "positive definite") != nullptr)
                    message += "; the LNA cannot draw counts whose covariance is singular, "
                               "as under a conservation law or for a species that cannot "
                               "change from its count";
                throw Error(message);
            }
            double* row = first + k;
            for (int i = 0; i < n; ++i) {
                y[i] = gsl_vector_get(draw.get(), static_cast<std::size_t>(i));
                row[static_cast<std::size_t>(i) * rows] = y[i];
            }
            if (++intervals == intervals_per_interrupt_check) {
                intervals = 0;
                host_check_interrupt();
            }
        }
    }
}

}  // namespace tovi
