// Gillespie's direct method over the generated propensities.
//
// Each event costs one exponential and one uniform draw, a walk down the sum
// tree to the reaction that fires, the changes of its stoichiometry, the
// propensities of the reactions that read a species it changed (the
// dependency graph), and the sums above them in the tree. Reactions the
// event leaves unchanged are never looked at.
//
// The direct method with a sum tree rather than composition-rejection. On
// the networks that are fitted (a handful to a few dozen reactions) the tree
// has two to six levels. Composition-rejection makes the choice O(1) in the
// number of reactions, but draws a varying number of uniforms per event (its
// rejection step), keeps the sums of its groups by differences, which drift,
// and moves reactions between groups as their propensities change. The tree
// keeps exact sums and exactly two draws per event, so a path is draw for
// draw the path of a textbook direct method with a linear search, which the
// tests use to check it. On a ring of 10 species and 35 reactions the walk
// and the sums take nearly half the time of an event, the two draws a fifth;
// yet a variant of this file with a composition-rejection selector (groups
// by binary exponent, rejection within the group) ran at 15 and 11 million
// events per second on Lotka-Volterra and that ring (the networks of
// bench/simulation), where the tree runs at 24 and 14 million.

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "support/error.h"
#include "support/host.h"
#include "lna/rate_laws.h"
#include "simulation/simulation.h"
#include "simulation/sum_tree.h"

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
          k_(network.parameters, network.parameters + network.npar),
          tree_(static_cast<std::size_t>(network.reactions)),
          update_start_(static_cast<std::size_t>(network.reactions) + 1, 0)
    {
        for (int j = 0; j < network.reactions; ++j) {
            const int first = network.depends_start[j];
            const std::vector<std::size_t> nodes = tree_.ancestors(
                network.depends + first,
                static_cast<std::size_t>(network.depends_start[j + 1] - first));
            update_nodes_.insert(update_nodes_.end(), nodes.begin(), nodes.end());
            update_start_[j + 1] = update_nodes_.size();
        }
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
        const double a = net_.propensity(reaction, t, x_.data(), net_.constants, k_.data(),
                                         net_.omega);
        if (!(a >= 0.0 && a < std::numeric_limits<double>::infinity())) {
            char message[512];
            std::snprintf(message, sizeof message,
                          "simulate: in series %zu at time %.6g the propensity of reaction %s "
                          "is %s; propensities must be finite and non-negative (check its rate "
                          "law and the parameters)",
                          series + 1, t, net_.reaction_names[reaction], rate_text(a).c_str());
            throw Error(message, RateLawFault{reaction, t, a});
        }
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
            tree_.set_leaf(static_cast<std::size_t>(other), propensity(other, series, t));
        }
        tree_.recompute(update_nodes_.data() + update_start_[reaction],
                        update_start_[reaction + 1] - update_start_[reaction]);
    }

    void set_every_propensity(std::size_t series, double t)
    {
        for (int j = 0; j < net_.reactions; ++j)
            tree_.set_leaf(static_cast<std::size_t>(j), propensity(j, series, t));
        tree_.rebuild();
    }

    // The events the path took.
    double path(std::size_t series)
    {
        const double* times = request_.times;
        const std::size_t ntimes = request_.ntimes;
        for (int i = 0; i < net_.species; ++i)
            x_[i] = request_.initial[i];
        double t = times[0];
        const InputPieces* inputs = net_.inputs != nullptr && !net_.inputs->empty()
                                        ? net_.inputs : nullptr;
        int piece = 0;
        if (inputs != nullptr) {
            k_.resize(static_cast<std::size_t>(net_.npar + inputs->width));
            piece = inputs->piece_at(t);
            inputs->write(piece, k_.data() + net_.npar);
        }
        const double never = std::numeric_limits<double>::infinity();
        double next_break = inputs != nullptr && piece < inputs->nbreaks ? inputs->breaks[piece]
                                                                         : never;
        set_every_propensity(series, t);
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
            // At a break of the inputs the propensities change: the state
            // holds until then, and the waiting time is drawn again from
            // there (the exponential forgets the time already waited).
            if (next_break < next) {
                while (k < ntimes && times[k] < next_break) {
                    record(series, k);
                    ++k;
                }
                if (k == ntimes)
                    break;
                t = next_break;
                inputs->write(++piece, k_.data() + net_.npar);
                next_break = piece < inputs->nbreaks ? inputs->breaks[piece] : never;
                set_every_propensity(series, t);
                continue;
            }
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
    std::vector<double> k_;  // the parameters, then the numbers of the inputs' piece
    SumTree tree_;
    // The inner nodes to rewrite after an event of reaction j:
    // update_nodes_[update_start_[j] ... update_start_[j + 1]).
    std::vector<std::size_t> update_start_;
    std::vector<std::size_t> update_nodes_;
    unsigned since_check_ = 0;
};

}  // namespace

void gillespie_paths(const Network& network, const PathRequest& request, RandomSource random,
                     double* out, double* events)
{
    Simulation(network, request, random, out, events).run();
}

}  // namespace tovi
