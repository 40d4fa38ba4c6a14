// The Kalman update of the observation filter on small states whose
// conditioned moments and log-densities are known in closed form.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "observation/filter.h"
#include "support/error.h"

namespace {

constexpr double log_two_pi = 1.8378770664093453;

struct Case {
    std::vector<double> mean;
    std::vector<double> cov;  // column-major n x n
    std::vector<double> p;    // column-major q x n
    std::vector<double> sigma;
    std::vector<double> y;

    tovi::UpdateWork work{static_cast<int>(mean.size()), static_cast<int>(sigma.size())};

    double update(double resolution = 0.0)
    {
        return tovi::kalman_update(p.data(), sigma.data(), y.data(), mean.data(), cov.data(),
                                   resolution, work);
    }
    double update(const tovi::VarianceResolution& resolution)
    {
        return tovi::kalman_update(p.data(), sigma.data(), y.data(), mean.data(), cov.data(),
                                   resolution, work);
    }
};

const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ObservationUpdate, ExactFullObservationGivesTheObservationItself)
{
    Case c{{10, 20}, {4, 1, 1, 9}, {1, 0, 0, 1}, {0, 0}, {12, 17}};
    const double det = 4 * 9 - 1;
    // v = (2, -3); v' S^-1 v with S^-1 = (1/35) [9 -1; -1 4].
    const double quadratic = (9 * 4 + 2 * 2 * 3 + 4 * 9) / det;
    EXPECT_NEAR(c.update(), -0.5 * (2 * log_two_pi + std::log(det) + quadratic), 1e-13);
    EXPECT_EQ(c.mean, (std::vector<double>{12, 17}));
    EXPECT_EQ(c.cov, (std::vector<double>{0, 0, 0, 0}));
}

TEST(ObservationUpdate, NoisyScalarObservationOfOneSpecies)
{
    // Observe A with noise 1 out of a correlated pair.
    Case c{{10, 20}, {4, 2, 2, 9}, {1, 0}, {1}, {13}};
    const double f = 5;
    EXPECT_NEAR(c.update(), -0.5 * (log_two_pi + std::log(f) + 9 / f), 1e-14);
    EXPECT_NEAR(c.mean[0], 10 + 4 * 3 / f, 1e-13);
    EXPECT_NEAR(c.mean[1], 20 + 2 * 3 / f, 1e-13);
    EXPECT_NEAR(c.cov[0], 4 - 16 / f, 1e-13);
    EXPECT_NEAR(c.cov[1], 2 - 8 / f, 1e-13);
    EXPECT_NEAR(c.cov[3], 9 - 4 / f, 1e-13);
    EXPECT_EQ(c.cov[1], c.cov[2]);
}

TEST(ObservationUpdate, ZeroVarianceSpeciesMetLeavesTheDensity)
{
    // B is absorbed at 0 with no variance; observing it at 0 adds nothing.
    Case c{{10, 0}, {4, 0, 0, 0}, {1, 0, 0, 1}, {0, 0}, {11, 0}};
    EXPECT_NEAR(c.update(), -0.5 * (log_two_pi + std::log(4.0) + 1 / 4.0), 1e-14);
    EXPECT_EQ(c.mean, (std::vector<double>{11, 0}));
    EXPECT_EQ(c.cov, (std::vector<double>{0, 0, 0, 0}));
}

TEST(ObservationUpdate, ContradictedZeroVarianceIsMinusInfinityAndLeavesTheState)
{
    Case c{{10, 0}, {4, 0, 0, 0}, {1, 0, 0, 1}, {0, 0}, {11, 1}};
    EXPECT_EQ(c.update(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(c.mean, (std::vector<double>{10, 0}));
    EXPECT_EQ(c.cov, (std::vector<double>{4, 0, 0, 0}));
}

TEST(ObservationUpdate, ConservedTotalIsConditionedOnWithoutAScore)
{
    // A + B has zero variance (cov [1 -1; -1 1]); observing the total at its
    // predicted value and B alongside it scores B alone. P's rows: A + B, B.
    Case met{{3, 7}, {1, -1, -1, 1}, {1, 0, 1, 1}, {0, 0}, {10, nan}};
    EXPECT_EQ(met.update(), 0.0);
    EXPECT_EQ(met.mean, (std::vector<double>{3, 7}));
    Case both{{3, 7}, {1, -1, -1, 1}, {1, 0, 1, 1}, {0, 0}, {10, 6.5}};
    EXPECT_NEAR(both.update(), -0.5 * (log_two_pi + 0.25), 1e-14);
    EXPECT_NEAR(both.mean[0], 3.5, 1e-14);
    EXPECT_EQ(both.mean[1], 6.5);
    for (double v : both.cov)
        EXPECT_NEAR(v, 0.0, 1e-15);
    // One count off the conserved total is a contradiction, whatever the scale.
    Case off{{3e6, 7e6}, {1e6, -1e6, -1e6, 1e6}, {1, 1}, {0}, {1e7 + 1}};
    EXPECT_EQ(off.update(), -std::numeric_limits<double>::infinity());
}

TEST(ObservationUpdate, RoundingLevelVariancesCountAsZero)
{
    // Everything known up to the rounding that earlier updates leave behind;
    // P's rows: S, I, S + I + R.
    Case c{{983, 0, 17}, {0, 0, 0, 0, 0, 0, 0, 0, 1e-14}, {1, 0, 1, 0, 1, 1, 0, 0, 1}, {0, 0, 0}, {983, 0, 1000}};
    EXPECT_EQ(c.update(), 0.0);
}

TEST(ObservationUpdate, VariancesBelowTheSolverResolutionCountAsZero)
{
    // A variance of 1e-4 is scored when it is known, and is no variance at
    // all, met or contradicted, below a resolution of 1e-3.
    Case known{{5, 0}, {1e-4, 0, 0, 0}, {1, 0}, {0}, {5}};
    EXPECT_NEAR(known.update(), -0.5 * (log_two_pi + std::log(1e-4)), 1e-12);
    Case met{{5, 0}, {1e-4, 0, 0, 0}, {1, 0}, {0}, {5}};
    EXPECT_EQ(met.update(1e-3), 0.0);
    Case off{{5, 0}, {1e-4, 0, 0, 0}, {1, 0}, {0}, {6}};
    EXPECT_EQ(off.update(1e-3), -std::numeric_limits<double>::infinity());
    // A slightly negative variance within the resolution is solver error.
    Case negative{{5, 1}, {-3e-4, 0, 0, 2}, {1, 0, 0, 1}, {0, 0}, {5, 2}};
    Case unresolved = negative;
    EXPECT_NEAR(negative.update(1e-3), -0.5 * (log_two_pi + std::log(2.0) + 0.5), 1e-14);
    EXPECT_THROW(unresolved.update(), tovi::Error);
}

TEST(ObservationUpdate, ATotalThatCancelsKeepsTheScaleOfItsTerms)
{
    // A + B of two large, almost opposite variances: the total's variance
    // (1e-3) cancels from terms of 1e6, and an rtol of 1e-6 of those is
    // 2e-3 per term, so the total is not known to vary and is held to its
    // prediction; a species of variance 1e-3 on its own is scored.
    const tovi::VarianceResolution solver{1e-6, 0.0};
    Case total{{3e6, 7e6}, {1e6, -1e6 + 5e-4, -1e6 + 5e-4, 1e6}, {1, 1}, {0}, {1e7}};
    EXPECT_EQ(total.update(solver), 0.0);
    EXPECT_EQ(total.work.normal.rank(), 0);
    Case alone{{5, 0}, {1e-3, 0, 0, 0}, {1, 0}, {0}, {5}};
    EXPECT_NEAR(alone.update(solver), -0.5 * (log_two_pi + std::log(1e-3)), 1e-12);
    // The variance that could hide there is 4 (a standard deviation of 2):
    // one count off is within it, ten counts off a contradiction, in words
    // that name the quantity and the time.
    Case near{{3e6, 7e6}, {1e6, -1e6 + 5e-4, -1e6 + 5e-4, 1e6}, {1, 1}, {0}, {1e7 + 1}};
    EXPECT_EQ(near.update(solver), 0.0);
    Case off{{3e6, 7e6}, {1e6, -1e6 + 5e-4, -1e6 + 5e-4, 1e6}, {1, 1}, {0}, {1e7 + 10}};
    EXPECT_EQ(off.update(solver), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(tovi::describe_update_failure(off.work, 2.5),
              "filter: the observation at t = 2.5 contradicts the LNA prediction: quantity 1 "
              "has no variance given the others (observed 10000010, predicted 10000000)");
}

TEST(ObservationUpdate, MissingEverywhereChangesNothing)
{
    Case c{{1, 2}, {1, 0, 0, 1}, {1, 0, 0, 1}, {0, 0}, {nan, nan}};
    EXPECT_EQ(c.update(), 0.0);
    EXPECT_EQ(c.mean, (std::vector<double>{1, 2}));
}

TEST(ObservationUpdate, IndefinitePredictionThrows)
{
    // After the first pivot (1) the second is 1 - 4 = -3.
    Case c{{1, 2}, {1, 2, 2, 1}, {1, 0, 0, 1}, {0, 0}, {1, 2}};
    c.work.time = 7;
    try {
        c.update();
        ADD_FAILURE() << "no error";
    } catch (const tovi::Error& error) {
        EXPECT_STREQ(error.what(),
                     "filter: the predicted covariance of the observations at t = 7 is not "
                     "positive semi-definite (quantity 2 has the variance -3 given the others, "
                     "and the solver's error explains no less than -1e-10)");
    }
}

}  // namespace
