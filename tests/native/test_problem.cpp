// The likelihood problem without R (its normal density is tested in
// test_degenerate_normal.cpp): one series against the exact moments of
// a linear network, and many points on worker threads (which the tsan
// build runs under ThreadSanitizer) against the same points on one thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "contracts/model_context.h"
#include "lna_by_hand.h"
#include "problem/problem.h"

// Every allocation of the test program is counted, so that a test can say
// how many a piece of work made; not under the sanitizers, which have
// allocators of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVI_COUNT_ALLOCATIONS 0
#else
#define TOVI_COUNT_ALLOCATIONS 1
std::atomic<long> allocations{0};

// GCC takes free() on memory from a replaced operator new for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
#endif

namespace {

// Rows of time and count of an immigration-death process, every 0.5 time
// units; series s of the tests. A problem reads its rows in place, so they
// are kept for the whole program.
const std::vector<double>& series_rows(int s, int rows = 12)
{
    static std::vector<std::vector<double>> kept[2];
    std::vector<std::vector<double>>& of_length = kept[rows == 12 ? 0 : 1];
    while (static_cast<int>(of_length.size()) <= s) {
        std::vector<double> d;
        for (int k = 0; k < rows; ++k) {
            d.push_back(0.5 * k);
            d.push_back(std::round(20 + 8 * std::sin(0.7 * k + static_cast<int>(of_length.size()))));
        }
        of_length.push_back(std::move(d));
    }
    return of_length[static_cast<std::size_t>(s)];
}

tovi::LikelihoodProblem make_problem(int method, int series_count)
{
    tovi::LikelihoodProblem problem;
    problem.n = 1;
    problem.neq = 3;
    problem.npar = 2;
    problem.method = method;
    problem.system_size = 1;
    problem.rtol = 1e-10;
    problem.atol = 1e-10;
    problem.deriv = immigration_death;
    for (int s = 0; s < series_count; ++s) {
        problem.series.push_back(tovi::ObservedSeries::rows_of(series_rows(s).data(), 12, 2));
    }
    return problem;
}

TEST(ProblemSeries, RestartingMatchesTheExactMomentsOfALinearNetwork)
{
    tovi::LikelihoodProblem problem = make_problem(tovi::method_concentrations, 1);
    const double theta[2] = {10.0, 0.4};
    tovi::evaluate_points(problem, theta, 1, 1);
    ASSERT_EQ(problem.outcomes.size(), 1u);
    const tovi::SeriesOutcome& outcome = problem.outcomes[0];
    ASSERT_FALSE(outcome.failed) << outcome.error;

    // Poisson immigration plus binomial survival of the x0 present.
    const double* d = series_rows(0).data();
    double expected = 0.0;
    for (int k = 0; k + 1 < 12; ++k) {
        const double x0 = d[2 * k + 1];
        const double decay = std::exp(-theta[1] * (d[2 * k + 2] - d[2 * k]));
        const double steady = theta[0] / theta[1];
        const double mean = steady + (x0 - steady) * decay;
        const double var = steady * (1 - decay) + x0 * decay * (1 - decay);
        const double r = d[2 * k + 3] - mean;
        expected += -0.5 * (std::log(var) + log_two_pi + r * r / var);
    }
    EXPECT_NEAR(outcome.value, expected, 1e-7 * std::fabs(expected));
}

TEST(ProblemThreads, ManyPointsOnWorkersAreThoseOfOneThreadBitForBit)
{
    for (int method : {tovi::method_concentrations, tovi::method_by_interval,
                       tovi::method_non_restarting}) {
        // Point 5 has no density: a negative immigration makes V negative.
        std::vector<double> points;
        for (int p = 0; p < 9; ++p) {
            points.push_back(p == 5 ? -30.0 : 8.0 + p);
            points.push_back(0.3 + 0.02 * p);
        }
        auto values = [&](int threads) {
            tovi::LikelihoodProblem problem = make_problem(method, 3);
            tovi::evaluate_points(problem, points.data(), 9, threads);
            return problem.outcomes;
        };
        const std::vector<tovi::SeriesOutcome> one = values(1);
        ASSERT_EQ(one.size(), 27u);
        for (int threads : {2, 4, 7}) {
            const std::vector<tovi::SeriesOutcome> many = values(threads);
            ASSERT_EQ(many.size(), one.size());
            for (std::size_t i = 0; i < one.size(); ++i) {
                // Equal bit patterns, NaN included.
                EXPECT_EQ(std::memcmp(&many[i].value, &one[i].value, sizeof(double)), 0)
                    << "method " << method << ", " << threads << " threads, item " << i;
                EXPECT_EQ(many[i].error, one[i].error);
                EXPECT_EQ(many[i].note, one[i].note);
            }
        }
        for (std::size_t i = 0; i < one.size(); ++i) {
            const bool bad_point = i / 3 == 5;
            EXPECT_EQ(std::isnan(one[i].value), bad_point) << "item " << i;
            EXPECT_EQ(one[i].error.empty(), !bad_point) << "item " << i;
            if (bad_point) {
                EXPECT_NE(one[i].note.find("likelihood: the LNA covariance at t = 0.5"),
                          std::string::npos)
                    << one[i].note;
            }
        }
    }
}

TEST(ProblemSeries, ALongSeriesIsCutIntoAtMostTheMostPiecesEachAViewOfItsRows)
{
    // 30,060 intervals: 2,505 groups of 12, ten groups a piece and a last
    // piece of five.
    constexpr int rows = 30061;
    const std::vector<double>& d = series_rows(0, rows);
    const tovi::ObservedSeries whole = tovi::ObservedSeries::rows_of(d.data(), rows, 2);
    const double theta[2] = {10.0, 0.4};

    tovi::LikelihoodProblem uncut = make_problem(tovi::method_concentrations, 0);
    uncut.series.push_back(whole);
    tovi::evaluate_points(uncut, theta, 1, 1);
    ASSERT_FALSE(uncut.outcomes[0].failed) << uncut.outcomes[0].error;

    tovi::LikelihoodProblem problem = make_problem(tovi::method_concentrations, 0);
    problem.cut_into_pieces({whole});
    const std::vector<tovi::ObservedSeries>& pieces = problem.series;
    ASSERT_EQ(pieces.size(), 251u);
    ASSERT_EQ(problem.first_piece, (std::vector<int>{0, 251}));
    // Each piece starts on the last row of the one before, in place.
    std::ptrdiff_t next = 0;
    for (const tovi::ObservedSeries& piece : pieces) {
        EXPECT_EQ(piece.times, d.data());
        EXPECT_EQ(piece.counts, d.data() + 1);
        EXPECT_EQ(piece.first, next);
        EXPECT_EQ(piece.nrows, &piece == &pieces.back() ? 61 : 121);
        next = piece.first + piece.nrows - 1;
    }
    EXPECT_EQ(next, rows - 1);

    // The same terms, added in pieces (and the pieces on three threads).
    for (int threads : {1, 3}) {
        tovi::evaluate_points(problem, theta, 1, threads);
        double total = 0.0;
        for (const tovi::SeriesOutcome& outcome : problem.outcomes) {
            ASSERT_FALSE(outcome.failed) << outcome.error;
            total += outcome.value;
        }
        EXPECT_NEAR(total, uncut.outcomes[0].value, 1e-12 * std::fabs(total));
    }

    // A series of up to 256 groups keeps pieces of one group.
    tovi::ObservedSeries shorter = whole;
    shorter.nrows = 3073;
    problem.cut_into_pieces({shorter});
    EXPECT_EQ(problem.series.size(), 256u);
    EXPECT_EQ(problem.series.front().nrows, 13);
    shorter.nrows = 3074;
    problem.cut_into_pieces({shorter});
    EXPECT_EQ(problem.series.size(), 129u);
    EXPECT_EQ(problem.series.front().nrows, 25);
}

TEST(ProblemSeries, ColumnsAsRKeepsThemGiveTheValuesOfRows)
{
    // The rows of series 0 as R keeps them: a time vector, and a matrix of
    // counts whose second column is the species (the first is another).
    const std::vector<double>& d = series_rows(0);
    std::vector<double> times;
    std::vector<double> counts(24, -1.0);
    for (int k = 0; k < 12; ++k) {
        times.push_back(d[2 * k]);
        counts[12 + k] = d[2 * k + 1];
    }
    tovi::ObservedSeries columns;
    columns.times = times.data();
    columns.counts = counts.data();
    columns.row_step = 1;
    columns.column_step = 12;
    columns.nrows = 12;
    const double theta[2] = {10.0, 0.4};
    for (int method : {tovi::method_concentrations, tovi::method_by_interval,
                       tovi::method_non_restarting}) {
        tovi::LikelihoodProblem rows = make_problem(method, 1);
        tovi::LikelihoodProblem problem = make_problem(method, 0);
        problem.species_column = {1};
        problem.cut_into_pieces({columns});
        tovi::evaluate_points(rows, theta, 1, 1);
        tovi::evaluate_points(problem, theta, 1, 1);
        ASSERT_FALSE(rows.outcomes[0].failed) << rows.outcomes[0].error;
        EXPECT_EQ(problem.outcomes[0].value, rows.outcomes[0].value) << "method " << method;
    }
}

TEST(ProblemThreads, ASolverFailureIsThePointsOwnAndCarriesTheSolversWords)
{
    tovi::LikelihoodProblem problem = make_problem(tovi::method_concentrations, 2);
    const double inf = std::numeric_limits<double>::infinity();
    const double points[6] = {10, 0.4, inf, 0.4, 12, 0.5};
    tovi::evaluate_points(problem, points, 3, 3);
    ASSERT_EQ(problem.outcomes.size(), 6u);
    for (int i : {0, 1, 4, 5}) {
        EXPECT_FALSE(problem.outcomes[i].failed) << problem.outcomes[i].error;
        EXPECT_TRUE(std::isfinite(problem.outcomes[i].value));
    }
    for (int i : {2, 3}) {
        EXPECT_TRUE(problem.outcomes[i].failed);
        EXPECT_EQ(problem.outcomes[i].error.rfind("error istate = ", 0), 0u)
            << problem.outcomes[i].error;
        EXPECT_FALSE(problem.outcomes[i].solver_lines.empty());
    }
}

}  // namespace

namespace {

TEST(ProblemWork, AWarmProblemEvaluatesWithoutAllocating)
{
#if !TOVI_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under the sanitizers";
#else
    for (int method : {tovi::method_molecules, tovi::method_concentrations,
                       tovi::method_by_interval, tovi::method_non_restarting}) {
        tovi::LikelihoodProblem problem = make_problem(method, 3);
        const double points[4] = {10, 0.4, 12, 0.5};
        const long cold = allocations.load();
        tovi::evaluate_points(problem, points, 2, 1);
        // The first evaluation makes the work.
        EXPECT_GT(allocations.load() - cold, 0);
        const double first = problem.outcomes[0].value;
        const long before = allocations.load();
        tovi::evaluate_points(problem, points, 2, 1);
        EXPECT_EQ(allocations.load() - before, 0) << "method " << method;
        EXPECT_EQ(problem.outcomes[0].value, first);
    }
#endif
}

}  // namespace
