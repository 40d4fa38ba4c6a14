// The rank rule and the normal log-density under a degenerate prediction
// that the counts likelihood and the observation filter share, and the
// counts likelihood's density and its explanations on top of it: exact
// values on small cases worked by hand.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "problem/degenerate_normal.h"
#include "problem/problem.h"

namespace {

constexpr double log_two_pi = 1.8378770664093453;
constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

const tovi::VarianceResolution exact{};

tovi::DensityScratch scratch(const std::vector<double>& sigma, const std::vector<double>& x,
                             const std::vector<double>& mean)
{
    tovi::DensityScratch work(static_cast<int>(x.size()));
    work.sigma = sigma;
    work.x = x;
    work.mean = mean;
    return work;
}

TEST(RankRule, ThresholdsFollowTheRoundingFloorAndTheSolversTolerances)
{
    // Exact moments: the rounding floor alone, 1e-10 of the value's scale
    // and never below 1e-10.
    EXPECT_DOUBLE_EQ(tovi::rank_rule(100.0, 1.0, exact).zero_pivot, 1e-8);
    EXPECT_DOUBLE_EQ(tovi::rank_rule(100.0, 1.0, exact).indefinite_pivot, -1e-8);
    EXPECT_EQ(tovi::rank_rule(0.5, 1.0, exact).zero_pivot, 1e-10);
    // Integrated moments: rtol of the scale plus Omega atol widened by the
    // square of the value's width; the indefinite side allows a hundred of
    // those.
    const tovi::VarianceResolution solver{1e-6, 2e-4};
    EXPECT_DOUBLE_EQ(tovi::rank_rule(100.0, 1.0, solver).zero_pivot, 3e-4);
    EXPECT_DOUBLE_EQ(tovi::rank_rule(100.0, 1.0, solver).indefinite_pivot, -3e-2);
    EXPECT_DOUBLE_EQ(tovi::rank_rule(100.0, 2.0, solver).zero_pivot, 9e-4);
    // A small variance beside a large one keeps its own threshold.
    EXPECT_DOUBLE_EQ(tovi::rank_rule(0.0, 1.0, solver).zero_pivot, 2e-4);
}

TEST(DegenerateNormal, AConservedTotalDropsOneDirectionAndScoresTheOthers)
{
    // Three species whose total is conserved: Sigma has the null direction
    // (1, 1, 1). All diagonals tie at 2, so the pivots are taken in order;
    // after the first, the Schur complement is [1.5 -1.5; -1.5 1.5], and
    // after the second nothing is left: species 3 is dropped.
    const std::vector<double> sigma{2, -1, -1, -1, 2, -1, -1, -1, 2};
    auto met = scratch(sigma, {11, 20, 29}, {10, 20, 30});
    // Scored: (1, 0) under [2 -1; -1 2], det 3, q = (1/3) (2 * 1) = 2/3.
    EXPECT_NEAR(tovi::log_density(met, exact), -0.5 * (2 * log_two_pi + std::log(3.0) + 2.0 / 3),
                1e-14);
    EXPECT_EQ(met.normal.status(), tovi::ScoreStatus::scored);
    EXPECT_EQ(met.normal.rank(), 2);
    EXPECT_EQ(met.normal.order()[2], 2);

    // One count off the total: species 3 is predicted 29 given the others.
    auto off = scratch(sigma, {11, 20, 30}, {10, 20, 30});
    EXPECT_EQ(tovi::log_density(off, exact), minus_infinity);
    EXPECT_EQ(off.normal.status(), tovi::ScoreStatus::contradicted);
    EXPECT_EQ(off.normal.culprit(), 2);
    EXPECT_DOUBLE_EQ(off.normal.culprit_predicted(), 29.0);
    EXPECT_EQ(tovi::explain_undefined_term(off, 1, 2),
              "likelihood: the observation at t = 2 contradicts the LNA prediction: species 3 "
              "has no variance given the other species (observed 30, predicted 29 given them; "
              "the interval starts at t = 1)");
}

TEST(DegenerateNormal, AnAbsorbedSpeciesMetLeavesTheDensityAndContradictedIsMinusInfinity)
{
    // S with variance 4, I absorbed at 0.
    auto met = scratch({4, 0, 0, 0}, {13, 0}, {12, 0});
    EXPECT_NEAR(tovi::log_density(met, exact), -0.5 * (log_two_pi + std::log(4.0) + 0.25), 1e-14);
    EXPECT_EQ(met.normal.rank(), 1);
    EXPECT_EQ(met.normal.order()[1], 1);

    auto off = scratch({4, 0, 0, 0}, {13, 1}, {12, 0});
    EXPECT_EQ(tovi::log_density(off, exact), minus_infinity);
    EXPECT_EQ(tovi::explain_undefined_term(off, 19, 19.5),
              "likelihood: the observation at t = 19.5 contradicts the LNA prediction: species 2 "
              "has variance 0 (observed 1, predicted mean 0; the interval starts at t = 19)");

    // Nothing left to score: the term is 0 where everything is met.
    auto still = scratch({0, 0, 0, 0}, {7, 0}, {7, 0});
    EXPECT_EQ(tovi::log_density(still, exact), 0.0);
    EXPECT_EQ(still.normal.rank(), 0);
}

TEST(DegenerateNormal, VariancesBelowTheSolversResolutionAreZero)
{
    // A variance of 1e-4 counts squared is scored with exact moments, and is
    // none at all once the solver cannot resolve it (Omega atol = 1e-3):
    // met it leaves the density, one count off it is a contradiction.
    const tovi::VarianceResolution coarse{0.0, 1e-3};
    auto known = scratch({1e-4}, {5}, {5});
    EXPECT_NEAR(tovi::log_density(known, exact), -0.5 * (log_two_pi + std::log(1e-4)), 1e-12);
    auto met = scratch({1e-4}, {5}, {5});
    EXPECT_EQ(tovi::log_density(met, coarse), 0.0);
    auto off = scratch({1e-4}, {6}, {5});
    EXPECT_EQ(tovi::log_density(off, coarse), minus_infinity);
    // Relative resolution: rtol 1e-6 of a variance of 1e4 hides 1e-2, but
    // only of that value: a variance of 5e-3 beside it is its own and
    // scored, and a species predicted absorbed beside it is held to its
    // prediction within a hundredth of a count.
    const tovi::VarianceResolution relative{1e-6, 0.0};
    auto pair = scratch({1e4, 0, 0, 5e-3}, {100, 3}, {100, 3});
    EXPECT_NEAR(tovi::log_density(pair, relative),
                -0.5 * (2 * log_two_pi + std::log(1e4) + std::log(5e-3)), 1e-12);
    EXPECT_EQ(pair.normal.rank(), 2);
    auto absorbed = scratch({1e12, 0, 0, -1e-18}, {100, 1}, {100, 0});
    EXPECT_EQ(tovi::log_density(absorbed, tovi::VarianceResolution{1e-6, 2e-4}), minus_infinity);
    EXPECT_EQ(absorbed.normal.culprit(), 1);
    // A slightly negative variance within the resolution is solver error,
    // far below it a covariance that is not positive semi-definite.
    auto negative = scratch({-3e-4, 0, 0, 2}, {5, 3}, {5, 2});
    EXPECT_NEAR(tovi::log_density(negative, coarse), -0.5 * (log_two_pi + std::log(2.0) + 0.5),
                1e-14);
    auto unresolved = scratch({-3e-4, 0, 0, 2}, {5, 3}, {5, 2});
    EXPECT_TRUE(std::isnan(tovi::log_density(unresolved, exact)));
    EXPECT_EQ(unresolved.normal.status(), tovi::ScoreStatus::indefinite);
    EXPECT_EQ(unresolved.normal.culprit(), 0);
    EXPECT_EQ(unresolved.normal.culprit_pivot(), -3e-4);
}

TEST(CountsDensity, PositiveDefiniteCovariancesGiveTheNormalLogDensity)
{
    // 2 x 2: det 2 * 3 - 1 = 5, inverse (1/5) [3 -1; -1 2].
    auto two = scratch({2, 1, 1, 3}, {1, 2}, {0, 0});
    const double q = (3 * 1 * 1 - 2 * 1 * 2 + 2 * 2 * 2) / 5.0;
    EXPECT_NEAR(tovi::log_density(two, exact), -0.5 * (std::log(5.0) + 2 * log_two_pi + q),
                1e-14);

    // Diagonal 3 x 3: a product of three univariate densities.
    auto three = scratch({4, 0, 0, 0, 9, 0, 0, 0, 0.25}, {1, -3, 0.5}, {0, 0, 0});
    double expected = 0.0;
    const double var[3] = {4, 9, 0.25};
    const double d[3] = {1, -3, 0.5};
    for (int i = 0; i < 3; ++i)
        expected += -0.5 * (std::log(var[i]) + log_two_pi + d[i] * d[i] / var[i]);
    EXPECT_NEAR(tovi::log_density(three, exact), expected, 1e-14);
    // The inputs are left as they were.
    EXPECT_EQ(three.sigma[4], 9.0);
    EXPECT_EQ(three.x[1], -3.0);
}

TEST(CountsDensity, IndefiniteOrNotFiniteIsNotANumberWithTheLibrarysWords)
{
    // Two negative eigenvalues (a positive determinant, which the library's
    // LU density would score), a negative determinant, a NaN.
    for (const std::vector<double>& sigma : {std::vector<double>{-1, 0, 0, -2},
                                             std::vector<double>{1, 0, 0, -1},
                                             std::vector<double>{1, 2, 2, 1}}) {
        auto indefinite = scratch(sigma, {1, 2}, {0, 0});
        EXPECT_TRUE(std::isnan(tovi::log_density(indefinite, exact)));
        EXPECT_EQ(tovi::explain_undefined_term(indefinite, 0, 1),
                  "likelihood: the LNA covariance at t = 1 is not positive definite (the "
                  "interval starts at t = 0)");
    }
    auto not_finite = scratch({1, 0, 0, 1}, {0, 0}, {std::nan(""), 0});
    EXPECT_TRUE(std::isnan(tovi::log_density(not_finite, exact)));
    EXPECT_EQ(tovi::explain_undefined_term(not_finite, 1, 2),
              "likelihood: the LNA state at t = 2 is not finite (species 1; the interval starts "
              "at t = 1): the model gave NaN or Inf");
}

}  // namespace
