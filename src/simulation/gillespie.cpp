// Gillespie's direct method over the generated propensities.
//
// Each event costs one exponential and one uniform draw, a walk down the sum
// tree to the reaction that fires, the changes of its stoichiometry, and the
// propensities of the reactions that read a species it changed (the
// dependency graph), each followed by a walk up the tree. Reactions the
// event leaves unchanged are never looked at.
//
// The direct method with a sum tree rather than composition-rejection: on
// the networks that are fitted (a handful to a few dozen reactions) the
// tree has at most five or six levels, so choosing a reaction is that many
// comparisons and an update that many additions. Composition-rejection is
// O(1) in the number of reactions but needs at least one more uniform per
// event (its rejection step), which from R's generator costs more than the
// walk, plus the upkeep of its groups of propensities. The tree also keeps
// the draws per event fixed at two, so a path is the same sequence of draws
// as a textbook direct method with a linear search.

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "error.h"
#include "host.h"
#include "simulation.h"
#include "sum_tree.h"

namespace tovi {

namespace {

// Events between two looks for a user interrupt: a few milliseconds of work
// at tens of millions of events per second, so Ctrl-C is felt at once and
// the look costs nothing measurable.
constexpr unsigned events_per_interrupt_check = 1u << 16;

class Simulation {
public:
    Simulation(const Network& network, const PathRequest& request, RandomSource random,
               double* out, double* events)
        : net_(network), request_(request), random_(random), out_(out), events_(events),
          rows_(request.nsim * request.ntimes), x_(static_cast<std::size_t>(network.species)),
          tree_(static_cast<std::size_t>(network.reactions))
    {
    }

    void run()
    {
        for (std::size_t s = 0; s < request_.nsim; ++s) {
            events_[s] = path(s);
            host_check_interrupt();
        }
    }

private:
    double propensity(int reaction, std::size_t series, double t) const
    {
        const double a = net_.propensity(reaction, x_.data(), net_.constants, net_.parameters,
                                         net_.omega);
        if (!(a >= 0.0 && a < std::numeric_limits<double>::infinity()))
            fail("simulate: in series %zu at time %.6g the propensity of reaction %s is %g; "
                 "propensities must be finite and non-negative (check its rate law and the "
                 "parameters)",
                 series + 1, t, net_.reaction_names[reaction], a);
        return a;
    }

    void record(std::size_t series, std::size_t k)
    {
        double* row = out_ + series * request_.ntimes + k;
        for (int i = 0; i < net_.species; ++i)
            row[static_cast<std::size_t>(i) * rows_] = x_[i];
    }

    void fire(int reaction, std::size_t series, double t)
    {
        for (int i = net_.change_start[reaction]; i < net_.change_start[reaction + 1]; ++i) {
            const int species = net_.change_species[i];
            const double count = x_[species] + net_.change_delta[i];
            if (!(count >= 0.0 && count < count_limit))
                fail("simulate: in series %zu at time %.6g reaction %s would take %s to %.17g; "
                     "counts must stay at least 0 and below 2^53, where "
                     "doubles hold every whole number%s",
                     series + 1, t, net_.reaction_names[reaction], net_.species_names[species],
                     count,
                     count < 0.0 ? " (can its propensity be positive when there are too few "
                                   "molecules?)"
                                 : "");
            x_[species] = count;
        }
        for (int i = net_.depends_start[reaction]; i < net_.depends_start[reaction + 1]; ++i) {
            const int other = net_.depends[i];
            tree_.update(static_cast<std::size_t>(other), propensity(other, series, t));
        }
    }

    // The events the path took.
    double path(std::size_t series)
    {
        const double* times = request_.times;
        const std::size_t ntimes = request_.ntimes;
        for (int i = 0; i < net_.species; ++i)
            x_[i] = request_.initial[i];
        double t = times[0];
        for (int j = 0; j < net_.reactions; ++j)
            tree_.set_leaf(static_cast<std::size_t>(j), propensity(j, series, t));
        tree_.rebuild();
        record(series, 0);

        double events = 0.0;
        std::size_t k = 1;
        while (k < ntimes) {
            const double total = tree_.total();
            if (!(total < std::numeric_limits<double>::infinity()))
                fail("simulate: in series %zu at time %.6g the propensities add up to more "
                     "than a double holds",
                     series + 1, t);
            // With no reaction possible the state holds for ever.
            const double next = total > 0.0 ? t + random_.exponential() / total
                                            : std::numeric_limits<double>::infinity();
            while (k < ntimes && times[k] < next) {
                record(series, k);
                ++k;
            }
            if (k == ntimes)
                break;
            if (events >= request_.max_events)
                fail("simulate: series %zu reached max_events = %.17g events at time %.6g, "
                     "before the requested time %.6g; raise 'max_events' if the path is meant "
                     "to be this busy",
                     series + 1, request_.max_events, t, times[k]);
            events += 1.0;
            const int reaction = static_cast<int>(tree_.select(random_.uniform() * total));
            t = next;
            fire(reaction, series, t);
            if (++since_check_ == events_per_interrupt_check) {
                since_check_ = 0;
                host_check_interrupt();
            }
        }
        return events;
    }

    const Network& net_;
    const PathRequest& request_;
    RandomSource random_;
    double* out_;
    double* events_;
    std::size_t rows_;
    std::vector<double> x_;
    SumTree tree_;
    unsigned since_check_ = 0;
};

}  // namespace

void gillespie_paths(const Network& network, const PathRequest& request, RandomSource random,
                     double* out, double* events)
{
    Simulation(network, request, random, out, events).run();
}

}  // namespace tovi
