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

// Propensities that change between events (rate laws that read the time or
// an interpolated input) are simulated by thinning, which is exact: over a
// stretch of time [t, w) within one piece of the inputs each such reaction
// holds, in place of its propensity, an upper bound b_j of it over the
// stretch (tovi_propensity_bound, interval arithmetic on its rate law). The
// candidate events of the tree's total are then a Poisson process that
// dominates the true one; a candidate of such a reaction at time s is kept
// with probability a_j(s) / b_j, which leaves exactly the events of the
// process whose intensity is a_j(s) (Lewis and Shedler), with no error
// from discretising time. Integrating the cumulative hazard instead would
// need the root of a numerical integral per event, and its error would be
// the quadrature's and the root finder's. A candidate past w moves the
// simulation to w, with nothing fired (the waiting times forget), and a new
// stretch begins. The stretch is kept short enough to hold a few candidates
// at the bound, so that bounds stay close to the propensities. Models
// without such reactions take exactly the draws they took before.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "lna/rate_laws.h"
#include "simulation/simulation.h"
#include "simulation/sum_tree.h"
#include "support/error.h"
#include "support/host.h"

namespace tovi {

namespace {

// Events between two looks for a user interrupt: a few milliseconds of work
// at tens of millions of events per second, so Ctrl-C is felt at once and
// the look costs nothing measurable.
constexpr unsigned events_per_interrupt_check = 1u << 16;

// The candidates a stretch of thinning holds at its bound, and the most
// halvings of a stretch in search of that (a stretch then shrinks by at
// most 2^-60; a bound still infinite there is an error).
constexpr double candidates_per_stretch = 8.0;
constexpr int most_halvings = 60;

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
        if (network.varying != nullptr && network.bound != nullptr) {
            for (int j = 0; j < network.reactions; ++j)
                if (network.varying[j] != 0)
                    varying_.push_back(j);
            bounds_.resize(varying_.size());
        }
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

    bool varies(int reaction) const
    {
        return !varying_.empty() && net_.varying[reaction] != 0;
    }

    // The bound of a varying reaction's propensity over [t0, t1] at the
    // current counts; infinite where none is known.
    double bound(int reaction, double t0, double t1) const
    {
        const double b = net_.bound(reaction, t0, t1, x_.data(), net_.constants, k_.data(),
                                    net_.omega);
        return b >= 0.0 ? b : std::numeric_limits<double>::infinity();
    }

    bool unbounded_leaf() const
    {
        for (int j : varying_)
            if (!(tree_.leaf(static_cast<std::size_t>(j)) < std::numeric_limits<double>::infinity()))
                return true;
        return false;
    }

    // What the tree holds for a reaction: its propensity, or for a varying
    // one its bound over the rest of the current stretch.
    double leaf_value(int reaction, std::size_t series, double t) const
    {
        return varies(reaction) ? bound(reaction, t, stretch_end_)
                                : propensity(reaction, series, t);
    }

    // Starts a stretch of thinning at t, ending at piece_end at the latest:
    // from twice the length of the last stretch (the rest of the piece, or
    // of the simulated times, for the first), halved until it holds about
    // candidates_per_stretch candidates at its bound. The varying leaves
    // are set to their bounds over it.
    void open_stretch(std::size_t series, double t, double piece_end)
    {
        // A bound of zero draws no candidate, so a rate law that has turned
        // negative would go unseen: each stretch checks the propensities
        // at its start.
        for (int j : varying_)
            propensity(j, series, t);
        double length = stretch_ > 0.0 ? 2.0 * stretch_
                                       : std::min(piece_end, request_.times[request_.ntimes - 1]) - t;
        if (!(length > 0.0 && length < std::numeric_limits<double>::infinity()))
            length = 1.0;
        for (int halvings = 0;; ++halvings) {
            const double end = std::min(t + length, piece_end);
            if (!(end > t))
                fail("simulate: in series %zu at time %.6g the time cannot be advanced by a "
                     "stretch of thinning (the times are too large against their steps)",
                     series + 1, t);
            double sum = 0.0;
            for (std::size_t i = 0; i < varying_.size(); ++i) {
                bounds_[i] = bound(varying_[i], t, end);
                sum += bounds_[i];
            }
            const bool last = halvings == most_halvings || !(t + (end - t) / 2.0 > t);
            if (sum * (end - t) <= candidates_per_stretch || last) {
                for (std::size_t i = 0; i < varying_.size(); ++i) {
                    if (!(bounds_[i] < std::numeric_limits<double>::infinity()))
                        fail("simulate: in series %zu at time %.6g the propensity of reaction "
                             "%s has no finite bound over any stretch of time ahead; its rate "
                             "law must stay finite",
                             series + 1, t, net_.reaction_names[varying_[i]]);
                    tree_.set_leaf(static_cast<std::size_t>(varying_[i]), bounds_[i]);
                }
                stretch_end_ = end;
                stretch_ = end - t;
                return;
            }
            length = (end - t) / 2.0;
        }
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
            tree_.set_leaf(static_cast<std::size_t>(other), leaf_value(other, series, t));
        }
        tree_.recompute(update_nodes_.data() + update_start_[reaction],
                        update_start_[reaction + 1] - update_start_[reaction]);
    }

    // The events of break b on the counts: a dose, a setting, or binomial
    // thinning (each molecule kept with probability f).
    void apply_events(std::size_t series, int b, double t)
    {
        const InputPieces& pieces = *net_.inputs;
        if (!pieces.has_events_at(b))
            return;
        for (int e = pieces.event_start[b]; e < pieces.event_start[b + 1]; ++e) {
            const int i = pieces.event_species[e];
            const double value = pieces.event_value[e];
            double count = x_[i];
            switch (static_cast<StateEvent>(pieces.event_action[e])) {
            case StateEvent::add:
                count += value;
                break;
            case StateEvent::set:
                count = value;
                break;
            case StateEvent::thin:
                count = value < 1.0 ? random_.binomial(count, value) : count;
                break;
            }
            if (!(count >= 0.0 && count < count_limit && count == std::floor(count)))
                fail("simulate: in series %zu at time %.6g an event would take %s to %.17g; "
                     "counts must stay whole numbers of at least 0 and below 2^53",
                     series + 1, t, net_.species_names[i], count);
            x_[i] = count;
        }
    }

    // Every leaf at t: the varying ones by a new stretch of thinning
    // (piece_end the end of the piece t is in), the others their
    // propensities.
    void set_every_propensity(std::size_t series, double t, double piece_end)
    {
        if (!varying_.empty())
            open_stretch(series, t, piece_end);
        for (int j = 0; j < net_.reactions; ++j)
            if (!varies(j))
                tree_.set_leaf(static_cast<std::size_t>(j), propensity(j, series, t));
        tree_.rebuild();
    }

    // Thinning: a candidate event of a varying reaction at t, drawn at its
    // bound, is kept with probability a(t) / bound.
    bool keep_candidate(int reaction, std::size_t series, double t)
    {
        const double ceiling = tree_.leaf(static_cast<std::size_t>(reaction));
        const double a = propensity(reaction, series, t);
        if (a > ceiling)
            fail("simulate: in series %zu at time %.6g the propensity of reaction %s is %.17g, "
                 "above its bound %.17g over the stretch of time it is in",
                 series + 1, t, net_.reaction_names[reaction], a, ceiling);
        return random_.uniform() * ceiling < a;
    }

    void look_for_interrupt()
    {
        if (++since_check_ == events_per_interrupt_check) {
            since_check_ = 0;
            host_check_interrupt();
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
        const InputPieces* inputs = net_.inputs != nullptr && !net_.inputs->empty()
                                        ? net_.inputs
                                        : nullptr;
        int piece = 0;
        if (inputs != nullptr) {
            k_.resize(static_cast<std::size_t>(net_.npar + inputs->width));
            piece = inputs->piece_at(t);
            inputs->write(piece, k_.data() + net_.npar);
        }
        const double never = std::numeric_limits<double>::infinity();
        double next_break = inputs != nullptr && piece < inputs->nbreaks ? inputs->breaks[piece]
                                                                         : never;
        stretch_ = 0.0;
        stretch_end_ = never;
        record(series, 0);
        if (inputs != nullptr && piece > 0 && inputs->breaks[piece - 1] == t)
            apply_events(series, piece - 1, t);
        set_every_propensity(series, t, next_break);

        double events = 0.0;
        std::size_t k = 1;
        while (k < ntimes) {
            const double total = tree_.total();
            // A varying reaction whose bound over the rest of the stretch
            // became infinite at an event: a shorter stretch bounds it.
            if (!(total < std::numeric_limits<double>::infinity()) && unbounded_leaf()) {
                open_stretch(series, t, next_break);
                tree_.rebuild();
                continue;
            }
            if (!(total < std::numeric_limits<double>::infinity()))
                fail("simulate: in series %zu at time %.6g the propensities add up to more "
                     "than a double holds",
                     series + 1, t);
            // With no reaction possible the state holds for ever.
            const double next = total > 0.0 ? t + random_.exponential() / total
                                            : std::numeric_limits<double>::infinity();
            // At a break of the inputs the propensities change (and the
            // break's events act on the counts, after the observations at
            // that time), and at the end of a stretch of thinning its
            // bounds: the state holds until then, and the waiting time is
            // drawn again from there (the exponential forgets the time
            // already waited).
            const double limit = std::min(next_break, stretch_end_);
            if (limit < next) {
                // An observation at a break whose events change the counts
                // sees the counts before them.
                const bool events_at_limit =
                    limit == next_break && inputs->has_events_at(piece);
                while (k < ntimes && (times[k] < limit || (events_at_limit && times[k] == limit))) {
                    record(series, k);
                    ++k;
                }
                if (k == ntimes)
                    break;
                t = limit;
                if (t == next_break) {
                    apply_events(series, piece, t);
                    inputs->write(++piece, k_.data() + net_.npar);
                    next_break = piece < inputs->nbreaks ? inputs->breaks[piece] : never;
                    set_every_propensity(series, t, next_break);
                } else {
                    open_stretch(series, t, next_break);
                    tree_.rebuild();
                }
                continue;
            }
            while (k < ntimes && times[k] < next) {
                record(series, k);
                ++k;
            }
            if (k == ntimes)
                break;
            const int reaction = static_cast<int>(tree_.select(random_.uniform() * total));
            const double reached = t;
            t = next;
            if (varies(reaction) && !keep_candidate(reaction, series, t)) {
                look_for_interrupt();
                continue;
            }
            if (events >= request_.max_events)
                fail("simulate: series %zu reached max_events = %.17g events at time %.6g, "
                     "before the requested time %.6g; raise 'max_events' if the path is meant "
                     "to be this busy",
                     series + 1, request_.max_events, reached, times[k]);
            events += 1.0;
            fire(reaction, series, t);
            look_for_interrupt();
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
    // The reactions whose propensities vary between breaks, and the current
    // stretch of thinning: its length and its end (infinite without them).
    std::vector<int> varying_;
    std::vector<double> bounds_;  // their bounds over the stretch being tried
    double stretch_ = 0.0;
    double stretch_end_ = std::numeric_limits<double>::infinity();
};

}  // namespace

void gillespie_paths(const Network& network, const PathRequest& request, RandomSource random,
                     double* out, double* events)
{
    Simulation(network, request, random, out, events).run();
}

}  // namespace tovi
