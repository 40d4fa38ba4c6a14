// The Kalman update with measurement noise whose standard deviations differ
// from 1 and from each other, so that a standard deviation used in place of
// a variance, or the noise of one quantity given to another, changes the
// result. Expected values are worked by hand: the conditioned covariance in
// information form, (Sigma^-1 + H' D^-1 H)^-1, the rest from the innovation
// covariance F = H Sigma H' + D.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "observation/filter.h"

namespace {

constexpr double log_two_pi = 1.8378770664093453;
const double nan = std::numeric_limits<double>::quiet_NaN();

struct Expected {
    double loglik;
    std::vector<double> mean;
    std::vector<double> cov;  // column-major n x n
};

struct NoiseCase {
    const char* what;
    std::vector<double> mean;
    std::vector<double> cov;    // column-major n x n
    std::vector<double> p;      // column-major q x n
    std::vector<double> sigma;  // standard deviations
    std::vector<double> y;
    Expected expected;
};

// Rows of P are quantities, columns species.
const std::vector<NoiseCase>& cases()
{
    static const std::vector<NoiseCase> table = {
        // A alone with sd 2: F = 4 + 2^2 = 8, v = 3, K = (4, 2) / 8.
        {"one species, sd 2",
         {10, 20},
         {4, 2, 2, 9},
         {1, 0},
         {2},
         {13},
         {-0.5 * (log_two_pi + std::log(8.0) + 9.0 / 8.0),
          {11.5, 20.75},
          {2, 1, 1, 8.5}}},
        // sd 0.5: F = 4 + 0.25, so the fault sd-for-variance (F = 4.5) shows
        // as much as with sd 2.
        {"one species, sd 0.5",
         {10, 20},
         {4, 2, 2, 9},
         {1, 0},
         {0.5},
         {13},
         {-0.5 * (log_two_pi + std::log(4.25) + 9.0 / 4.25),
          {10 + 12 / 4.25, 20 + 6 / 4.25},
          {4 - 16 / 4.25, 2 - 8 / 4.25, 2 - 8 / 4.25, 9 - 4 / 4.25}}},
        // Quantities A, B (missing) and A + B with sds 1, 5 and 3 on
        // independent species with variances 4 and 9: the observed ones are
        // the first and the third, D = diag(1, 9), F = [5 4; 4 22], det 94,
        // v = (1, 3), v' F^-1 v = 43 / 94. Information form:
        // Sigma_post^-1 = [49 4; 4 8] / 36, Sigma_post = [72 -36; -36 441] / 94;
        // mean += Sigma_post H' D^-1 v = (84, 99) / 94.
        {"two of three quantities, sds 1 and 3",
         {10, 20},
         {4, 0, 0, 9},
         {1, 0, 1, 0, 1, 1},
         {1, 5, 3},
         {11, nan, 33},
         {-0.5 * (2 * log_two_pi + std::log(94.0) + 43.0 / 94.0),
          {10 + 84.0 / 94.0, 20 + 99.0 / 94.0},
          {72.0 / 94.0, -36.0 / 94.0, -36.0 / 94.0, 441.0 / 94.0}}},
    };
    return table;
}

TEST(ObservationNoise, ConditionedMomentsAndDensityMatchClosedForms)
{
    for (const NoiseCase& c : cases()) {
        SCOPED_TRACE(c.what);
        std::vector<double> mean = c.mean;
        std::vector<double> cov = c.cov;
        tovi::UpdateWork work(static_cast<int>(mean.size()), static_cast<int>(c.sigma.size()));
        const double loglik = tovi::kalman_update(c.p.data(), c.sigma.data(), c.y.data(),
                                                  mean.data(), cov.data(), 0.0, work);
        EXPECT_NEAR(loglik, c.expected.loglik, 1e-13);
        for (std::size_t i = 0; i < mean.size(); ++i)
            EXPECT_NEAR(mean[i], c.expected.mean[i], 1e-12) << "mean " << i;
        for (std::size_t i = 0; i < cov.size(); ++i)
            EXPECT_NEAR(cov[i], c.expected.cov[i], 1e-12) << "cov " << i;
        EXPECT_EQ(cov[1], cov[2]);
    }
}

TEST(ObservationNoise, NoisyQuantityNeverPinsItsSpecies)
{
    // A species observed with a small but non-zero sd keeps a variance:
    // sigma^2 Sigma / (Sigma + sigma^2) = 0.01 * 4 / 4.01.
    std::vector<double> mean{10, 20};
    std::vector<double> cov{4, 0, 0, 9};
    const std::vector<double> p{1, 0};
    const std::vector<double> sigma{0.1};
    const std::vector<double> y{12};
    tovi::UpdateWork work(2, 1);
    tovi::kalman_update(p.data(), sigma.data(), y.data(), mean.data(), cov.data(), 0.0, work);
    EXPECT_NEAR(cov[0], 0.04 / 4.01, 1e-14);
    EXPECT_NEAR(mean[0], 10 + 2 * 4 / 4.01, 1e-13);
    EXPECT_EQ(cov[3], 9.0);
    EXPECT_EQ(mean[1], 20.0);
}

}  // namespace
