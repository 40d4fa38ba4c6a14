// The log-likelihood gradient by forward sensitivities against central
// differences of the log-likelihood itself, at a count scale other than 1
// and on two correlated species, so that the scale of the derivative and
// the off-diagonal covariance terms both count.
//
// The network: A immigrates at k1, turns into B at k2 per molecule, B dies
// at k3 per molecule. It is linear, so J is constant:
//   J = [-k2 0; k2 -k3],  D = [k1 + k2 A, -k2 A; -k2 A, k2 A + k3 B].

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lna/lna.h"
#include "lna_by_hand.h"
#include "sensitivity/sensitivity.h"

namespace {

using Parts = TwoSpeciesParts;

void chain_deriv(int*, double*, double* y, double* ydot, double* k)
{
    const double a = y[0], b = y[1];
    ydot[0] = k[0] - k[1] * a;
    ydot[1] = k[1] * a - k[2] * b;
    const Parts p{{{-k[1], 0}, {k[1], -k[2]}},
                  {{k[0] + k[1] * a, -k[1] * a}, {-k[1] * a, k[1] * a + k[2] * b}}};
    covariance_part(p, y, ydot + 2, ydot + 5);
}

void chain_jacobian(int*, double*, double* y, double* k, double* j, double* d_v, double* d_m)
{
    j[0] = -k[1];
    j[1] = k[1];
    j[2] = 0;
    j[3] = -k[2];
    // J is constant: by A and by B only D changes, and d_m vanishes.
    const Parts by_a{{{0, 0}, {0, 0}}, {{k[1], -k[1]}, {-k[1], k[1]}}};
    const Parts by_b{{{0, 0}, {0, 0}}, {{0, 0}, {0, k[2]}}};
    covariance_part(by_a, y, d_v, d_m);
    covariance_part(by_b, y, d_v + 3, d_m + 2);
}

void chain_parameters(int*, double*, double* y, double*, double* dfdp)
{
    const double a = y[0], b = y[1];
    const Parts by[3] = {{{{0, 0}, {0, 0}}, {{1, 0}, {0, 0}}},
                         {{{-1, 0}, {1, 0}}, {{a, -a}, {-a, a}}},
                         {{{0, 0}, {0, -1}}, {{0, 0}, {0, b}}}};
    const double drift[3][2] = {{1, 0}, {-a, a}, {0, -b}};
    for (int p = 0; p < 3; ++p) {
        double* column = dfdp + 7 * p;
        column[0] = drift[p][0];
        column[1] = drift[p][1];
        covariance_part(by[p], y, column + 2, column + 5);
    }
}

constexpr int npar = 3;
const tovi::LnaSensitivitySystem chain{chain_deriv, chain_jacobian, chain_parameters, 2, npar};

TEST(SensitivityGradient, EqualsCentralDifferencesOfTheLogLikelihood)
{
    // Counts at a scale of 50; rates on the concentration scale.
    const double scale = 50.0;
    const double rows[] = {0.0, 40, 12, 0.6, 33, 21, 1.5, 30, 26, 2.0, 35, 22};
    const double* series[] = {rows};
    const int nrows[] = {4};
    const tovi::ObservedSeries data{series, nrows, 1, 3};
    tovi::SensitivityRecord record;
    tovi::GradientWork work;

    std::vector<double> k = {0.5, 0.9, 1.3};
    double gradient[npar];
    const double loglik = tovi::loglik_gradient(record, work, chain, data, scale, 1e-11, 1e-11,
                                                k.data(), gradient);
    ASSERT_TRUE(std::isfinite(loglik));

    double ignored[npar];
    for (int p = 0; p < npar; ++p) {
        const double h = 1e-4 * k[p];
        std::vector<double> up = k, down = k;
        up[p] += h;
        down[p] -= h;
        const double f_up = tovi::loglik_gradient(record, work, chain, data, scale, 1e-11, 1e-11,
                                                  up.data(), ignored);
        const double f_down = tovi::loglik_gradient(record, work, chain, data, scale, 1e-11,
                                                    1e-11, down.data(), ignored);
        const double difference = (f_up - f_down) / (2 * h);
        EXPECT_NEAR(gradient[p], difference, 1e-5 * (1 + std::fabs(difference)))
            << "parameter " << p;
    }
}

}  // namespace
