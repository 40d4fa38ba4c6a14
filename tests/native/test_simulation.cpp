// The sum tree of the exact simulation and the direct method on scripted
// draws: which reaction a uniform picks, sums that never drift, the state
// recorded at a time an event falls on, and the errors and interrupts.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host_capture.h"
#include "simulation/simulation.h"
#include "simulation/sum_tree.h"
#include "support/error.h"

namespace {

using tovi::SumTree;

TEST(SumTree, PicksTheLeafWhoseCumulativeIntervalHoldsU)
{
    // Leaves 1, 0, 2, 0, 3 (width 8): intervals [0, 1), [1, 3), [3, 6].
    SumTree tree(5);
    const double leaves[] = {1, 0, 2, 0, 3};
    for (std::size_t i = 0; i < 5; ++i)
        tree.set_leaf(i, leaves[i]);
    tree.rebuild();
    EXPECT_EQ(tree.total(), 6.0);
    struct Case {
        double u;
        std::size_t leaf;
    };
    const Case cases[] = {{0.0, 0}, {0.999, 0}, {1.0, 2}, {2.999, 2}, {3.0, 4}, {5.999, 4},
                          // u at the total (rounding of u * total) stays on a real leaf
                          {6.0, 4},
                          {6.5, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(tree.select(c.u), c.leaf) << "u = " << c.u;
}

// Sets the leaves and rewrites the sums above them, as an event does.
void update(SumTree& tree, std::vector<int> leaves, std::vector<double> values)
{
    for (std::size_t k = 0; k < leaves.size(); ++k)
        tree.set_leaf(static_cast<std::size_t>(leaves[k]), values[k]);
    const std::vector<std::size_t> nodes = tree.ancestors(leaves.data(), leaves.size());
    tree.recompute(nodes.data(), nodes.size());
}

TEST(SumTree, AncestorsComeOnceAndChildrenFirst)
{
    // Width 8: leaves 0, 1 and 5 are nodes 8, 9 and 13, below 4, 4, 6, then
    // 2, 2, 3, then the root.
    SumTree tree(5);
    const int leaves[] = {0, 1, 5};
    EXPECT_EQ(tree.ancestors(leaves, 3), (std::vector<std::size_t>{6, 4, 3, 2, 1}));
    EXPECT_TRUE(tree.ancestors(leaves, 0).empty());
    SumTree single(1);
    EXPECT_TRUE(single.ancestors(leaves, 1).empty());
}

TEST(SumTree, NeverPicksAZeroLeafAndHandlesOneLeaf)
{
    SumTree tree(3);
    update(tree, {0, 1, 2}, {0.0, 0.0, 4.0});
    for (double u : {0.0, 1.0, 4.0, 4.0 * (1 + 1e-15)})
        EXPECT_EQ(tree.select(u), 2u);
    update(tree, {2, 0}, {0.0, 1e-300});
    EXPECT_EQ(tree.total(), 1e-300);
    EXPECT_EQ(tree.select(1e-300), 0u);

    SumTree single(1);
    update(single, {0}, {2.5});
    EXPECT_EQ(single.total(), 2.5);
    EXPECT_EQ(single.select(2.5), 0u);
}

TEST(SumTree, TotalAfterManyUpdatesIsThatOfAFreshTree)
{
    // Sums are recomputed from the children, so after a long run of updates
    // the total is bit for bit the total of a tree built from the current
    // leaves: no error accumulates over the events of a long path.
    const std::size_t m = 37;
    SumTree tree(m);
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> value(0.0, 1e6);
    std::uniform_int_distribution<int> which(0, static_cast<int>(m) - 1);
    std::vector<double> current(m, 0.0);
    for (int k = 0; k < 100000; ++k) {
        const int i = which(generator);
        const int j = which(generator);
        current[i] = k % 7 == 0 ? 0.0 : value(generator);
        current[j] = value(generator);
        update(tree, {i, j}, {current[i], current[j]});
    }
    SumTree fresh(m);
    for (std::size_t i = 0; i < m; ++i) {
        EXPECT_EQ(tree.leaf(i), current[i]);
        fresh.set_leaf(i, current[i]);
    }
    fresh.rebuild();
    EXPECT_EQ(tree.total(), fresh.total());
}

// Scripted draws: the exponentials and uniforms come from fixed lists.
std::vector<double> exponentials;
std::vector<double> uniforms;
std::size_t next_exponential = 0;
std::size_t next_uniform = 0;

double scripted_exponential()
{
    return exponentials[next_exponential++ % exponentials.size()];
}
double scripted_uniform()
{
    return uniforms[next_uniform++ % uniforms.size()];
}

// Reaction 0: A -> 0 at c[0] A; reaction 1: 0 -> A at k[0] - A (a law that
// turns negative above k[0]).
double test_propensity(int reaction, double t, const double* x, const double* c,
                       const double* k, double omega)
{
    (void)t;
    (void)omega;
    return reaction == 0 ? c[0] * x[0] : k[0] - x[0];
}

struct Fixture {
    int change_start[3] = {0, 1, 2};
    int change_species[2] = {0, 0};
    double change_delta[2] = {-1, 1};
    // Both reactions read A, which both change; with decay alone, only decay.
    int depends_start[3] = {0, 2, 4};
    int depends[4] = {0, 1, 0, 1};
    int decay_depends_start[2] = {0, 1};
    int decay_depends[1] = {0};
    double constants[2] = {1.0, 0.0};
    double parameters[1] = {0.0};
    const char* species_names[1] = {"A"};
    const char* reaction_names[2] = {"decay", "supply"};

    tovi::Network network(int reactions)
    {
        const bool both = reactions == 2;
        return tovi::Network{1, reactions, change_start, change_species, change_delta,
                             both ? depends_start : decay_depends_start,
                             both ? depends : decay_depends, test_propensity, constants,
                             parameters, 1, nullptr, 1.0, species_names, reaction_names,
                             nullptr, nullptr};
    }
};

void script(std::vector<double> e, std::vector<double> u)
{
    exponentials = std::move(e);
    uniforms = std::move(u);
    next_exponential = next_uniform = 0;
}

TEST(DirectMethod, RecordsTheStateAfterAnEventAtARequestedTime)
{
    Fixture f;
    const tovi::Network network = f.network(1);
    // From A = 2 at rate A the first waiting time is 2 / 2 = 1: the event
    // falls on the requested time 1 and counts there. The next is 2 / 1 = 2
    // later, at 3, beyond the last time 2.
    script({2.0}, {0.5});
    const double initial[] = {2};
    const double times[] = {0, 0.5, 1, 2};
    tovi::PathRequest request{initial, times, 4, 2, 100};
    double out[8];
    double events[2];
    tovi::gillespie_paths(network, request, {scripted_uniform, scripted_exponential, nullptr}, out,
                          events);
    const double expected[] = {2, 2, 1, 1, 2, 2, 1, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], expected[i]) << "row " << i;
    EXPECT_EQ(events[0], 1.0);
    EXPECT_EQ(events[1], 1.0);
    // Per event one exponential and one uniform; one exponential more per
    // series for the waiting time that ends beyond the last time.
    EXPECT_EQ(next_exponential, 4u);
    EXPECT_EQ(next_uniform, 2u);
}

// 0 -> A at the input's value, the first number of its piece after the one
// parameter in k.
double input_propensity(int, double, const double*, const double*, const double* k, double)
{
    return k[1];
}

TEST(DirectMethod, TheInputsBreaksChangeThePropensities)
{
    const int change_start[] = {0, 1};
    const int change_species[] = {0};
    const double change_delta[] = {1};
    const int depends_start[] = {0, 0};
    const double constants[] = {0};
    const double parameters[] = {0};
    // The input is 0 until t = 1, 2 from then on: no event can happen
    // before the break, and the waiting time is drawn from the break on.
    const double breaks[] = {1};
    const double numbers[] = {0, 0, 1, 2, 0, 1};
    const tovi::InputPieces inputs{1, breaks, 3, numbers};
    const char* species_names[] = {"A"};
    const char* reaction_names[] = {"supply"};
    const tovi::Network network{1, 1, change_start, change_species, change_delta, depends_start,
                                nullptr, input_propensity, constants, parameters, 1, &inputs,
                                1.0, species_names, reaction_names, nullptr, nullptr};
    // From the break at 1 at rate 2: the first event 1 / 2 later, at 1.5,
    // the next 2 / 2 after it, at 2.5, beyond the last time.
    script({1.0, 2.0}, {0.5});
    const double initial[] = {0};
    const double times[] = {0, 0.5, 1, 1.5, 2};
    tovi::PathRequest request{initial, times, 5, 1, 100};
    double out[5];
    double events[1];
    tovi::gillespie_paths(network, request, {scripted_uniform, scripted_exponential, nullptr}, out,
                          events);
    const double expected[] = {0, 0, 0, 1, 1};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[i], expected[i]) << "row " << i;
    EXPECT_EQ(events[0], 1.0);
    // Nothing is drawn while every propensity is 0.
    EXPECT_EQ(next_exponential, 2u);
    EXPECT_EQ(next_uniform, 1u);
}

TEST(DirectMethod, AnAbsorbingStateHoldsWithoutDraws)
{
    Fixture f;
    const tovi::Network network = f.network(1);
    script({0.1}, {0.5});
    const double initial[] = {3};
    const double times[] = {0, 1e6, 1e9};
    tovi::PathRequest request{initial, times, 3, 1, 100};
    double out[3];
    double events[1];
    tovi::gillespie_paths(network, request, {scripted_uniform, scripted_exponential, nullptr}, out,
                          events);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(events[0], 3.0);
    EXPECT_EQ(next_exponential, 3u);
}

std::string failure_of(const tovi::Network& network, const tovi::PathRequest& request)
{
    std::vector<double> out(request.nsim * request.ntimes);
    std::vector<double> events(request.nsim);
    try {
        tovi::gillespie_paths(network, request, {scripted_uniform, scripted_exponential, nullptr},
                              out.data(), events.data());
    } catch (const tovi::Error& error) {
        return error.what();
    }
    return "";
}

// A supply whose propensity is the time itself, bounded over [t0, t1] by
// t1 (its supremum there), or by half that (no bound at all).
double rising_propensity(int, double t, const double*, const double*, const double*, double)
{
    return t;
}

double rising_bound(int, double, double t1, const double*, const double*, const double*, double)
{
    return t1;
}

double low_bound(int, double, double t1, const double*, const double*, const double*, double)
{
    return t1 / 2;
}

tovi::Network rising_network(tovi::propensity_bound_fn bound)
{
    static const int change_start[] = {0, 1};
    static const int change_species[] = {0};
    static const double change_delta[] = {1};
    static const int depends_start[] = {0, 0};
    static const double constants[] = {0};
    static const double parameters[] = {0};
    static const int varying[] = {1};
    static const char* species_names[] = {"A"};
    static const char* reaction_names[] = {"supply"};
    return tovi::Network{1, 1, change_start, change_species, change_delta, depends_start,
                         nullptr, rising_propensity, constants, parameters, 1, nullptr,
                         1.0, species_names, reaction_names, varying, bound};
}

TEST(DirectMethod, ThinningKeepsACandidateWithTheRatioOfPropensityToBound)
{
    // Stretches from 0: 4 long holds 16 candidates at the bound 4, so [0, 2]
    // at bound 2. Candidate at 1 / 2 = 0.5, kept if u 2 < 0.5: u = 0.5
    // rejects it; at 0.5 + 1 / 2 = 1, u = 0.1 keeps it. The next, 1 + 3 / 2,
    // is past 2: the stretch [2, 4] (twice the last, 8 candidates at bound
    // 4) begins with nothing fired. Candidate at 2 + 4 / 4 = 3, kept as
    // 0.7 * 4 < 3. Then 3 + 8 / 4 = 5 is past 4, the stretch [4, 5] (halved
    // twice from 8), and its candidate at 4 + 5 / 5 = 5 lies beyond the last
    // time.
    script({1.0, 1.0, 3.0, 4.0, 8.0, 5.0}, {0.9, 0.5, 0.9, 0.1, 0.9, 0.7});
    const double initial[] = {0};
    const double times[] = {0, 0.75, 2.5, 3.5, 4};
    tovi::PathRequest request{initial, times, 5, 1, 100};
    double out[5];
    double events[1];
    tovi::gillespie_paths(rising_network(rising_bound), request,
                          {scripted_uniform, scripted_exponential, nullptr}, out, events);
    const double expected[] = {0, 0, 1, 2, 2};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[i], expected[i]) << "row " << i;
    EXPECT_EQ(events[0], 2.0);
    EXPECT_EQ(next_exponential, 6u);
    EXPECT_EQ(next_uniform, 6u);

    // Under a bound that is none, the first candidate above it is an error:
    // [0, 4] at bound 2 (8 candidates), the candidate at 5 / 2 = 2.5.
    script({5.0}, {0.5});
    const double two[] = {0, 4};
    EXPECT_EQ(failure_of(rising_network(low_bound), {initial, two, 2, 1, 100}),
              "simulate: in series 1 at time 2.5 the propensity of reaction supply is 2.5, "
              "above its bound 2 over the stretch of time it is in");
}

TEST(DirectMethod, ErrorsNameTheSeriesTheTimeAndTheCause)
{
    Fixture f;
    const double times[] = {0, 100};
    const double many[] = {1000};
    // Ten decays from 1000 with unit exponentials end at
    // 1/1000 + 1/999 + ... + 1/991 = 0.0100453.
    script({1.0}, {0.0});
    EXPECT_EQ(failure_of(f.network(1), {many, times, 2, 1, 10}),
              "simulate: series 1 reached max_events = 10 events at time 0.0100453, before "
              "the requested time 100; raise 'max_events' if the path is meant to be this "
              "busy");

    // supply fires at k - A = 2 - A, negative from A = 5.
    f.parameters[0] = 2.0;
    const double five[] = {5};
    const std::string negative = failure_of(f.network(2), {five, times, 2, 1, 100});
    EXPECT_NE(negative.find("in series 1 at time 0 the propensity of reaction supply is -3"),
              std::string::npos)
        << negative;

    // A supply at a fixed positive rate drives A past 2^53 - 1.
    f.parameters[0] = 1e300;
    const double top[] = {tovi::count_limit - 1};
    script({1.0}, {0.99});
    const std::string range = failure_of(f.network(2), {top, times, 2, 1, 100});
    EXPECT_NE(range.find("reaction supply would take A to 9007199254740992"), std::string::npos)
        << range;
}

TEST(DirectMethod, AnInterruptEndsTheRun)
{
    Fixture f;
    const double times[] = {0, 1e300};
    const double many[] = {1e12};
    script({1.0}, {0.0});
    tovi::test::reset_capture();
    tovi::test::interrupt_after = 1;
    std::vector<double> out(2);
    std::vector<double> events(1);
    EXPECT_THROW(tovi::gillespie_paths(f.network(1), {many, times, 2, 1, INFINITY},
                                       {scripted_uniform, scripted_exponential, nullptr}, out.data(),
                                       events.data()),
                 tovi::test::CallEnded);
    tovi::test::interrupt_after = 0;
    // The first look comes after 2^16 events.
    EXPECT_EQ(next_uniform, 65536u);
}

}  // namespace
