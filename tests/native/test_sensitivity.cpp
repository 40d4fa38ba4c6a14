// The stacked state-and-sensitivity system of src/sensitivity on a
// Lotka-Volterra model written out here: its right-hand side against
// difference quotients of the LNA equations, and its integration against
// difference quotients of integrated states.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "allocation_count.h"
#include "lna/lna.h"
#include "lna_by_hand.h"
#include "sensitivity/sensitivity.h"
#include "support/error.h"

namespace {

// Rates a = (k1 x, k2 x y, k3 y) with S = [1 -1 0; 0 1 -1]. With J and the
// diffusion D = S diag(a) S' (or any derivative of them) the covariance
// part is J V + V J' + D and the mean part J m.
using Parts = TwoSpeciesParts;

void lv_deriv(int*, double*, double* y, double* ydot, double* k)
{
    const double x = y[0], z = y[1];
    ydot[0] = k[0] * x - k[1] * x * z;
    ydot[1] = k[1] * x * z - k[2] * z;
    const double xz = x * z;
    const Parts p{{{k[0] - k[1] * z, -k[1] * x}, {k[1] * z, k[1] * x - k[2]}},
                  {{k[0] * x + k[1] * xz, -k[1] * xz}, {-k[1] * xz, k[1] * xz + k[2] * z}}};
    covariance_part(p, y, ydot + 2, ydot + 5);
}

void lv_jacobian(int*, double*, double* y, double* k, double* j, double* d_v, double* d_m)
{
    const double x = y[0], z = y[1];
    j[0] = k[0] - k[1] * z;
    j[1] = k[1] * z;
    j[2] = -k[1] * x;
    j[3] = k[1] * x - k[2];
    // By x and by z: d J and d D; the covariance part of a derivative has no
    // diffusion-free V term of its own, so the V and m entries are those of
    // (d J, d D) applied to the state.
    const Parts by_x{{{0, -k[1]}, {0, k[1]}},
                     {{k[0] + k[1] * z, -k[1] * z}, {-k[1] * z, k[1] * z}}};
    const Parts by_z{{{-k[1], 0}, {k[1], 0}},
                     {{k[1] * x, -k[1] * x}, {-k[1] * x, k[1] * x + k[2]}}};
    covariance_part(by_x, y, d_v, d_m);
    covariance_part(by_z, y, d_v + 3, d_m + 2);
}

void lv_parameters(int*, double*, double* y, double*, double* dfdp)
{
    const double x = y[0], z = y[1];
    const Parts by[3] = {{{{1, 0}, {0, 0}}, {{x, 0}, {0, 0}}},
                         {{{-z, -x}, {z, x}}, {{x * z, -x * z}, {-x * z, x * z}}},
                         {{{0, 0}, {0, -1}}, {{0, 0}, {0, z}}}};
    const double drift[3][2] = {{x, 0}, {-x * z, x * z}, {0, -z}};
    for (int k = 0; k < 3; ++k) {
        double* column = dfdp + 7 * k;
        column[0] = drift[k][0];
        column[1] = drift[k][1];
        covariance_part(by[k], y, column + 2, column + 5);
    }
}

constexpr int neq = 7;
constexpr int npar = 3;

const tovi::LnaSensitivitySystem lotka_volterra{lv_deriv, lv_jacobian, lv_parameters, 2, npar};

std::vector<double> equations(const std::vector<double>& y, std::vector<double> k)
{
    std::vector<double> out(neq, 0.0);
    int size = neq;
    double t = 0.0;
    lv_deriv(&size, &t, const_cast<double*>(y.data()), out.data(), k.data());
    return out;
}

TEST(SensitivityRhs, EqualsDifferenceQuotientsOfTheEquations)
{
    // A state with a full covariance and non-zero means, and sensitivities
    // with every entry set, so that every block of J_full is reached.
    std::vector<double> k = {0.7, 0.3, 0.4};
    std::vector<double> stacked(neq * (npar + 1));
    for (int i = 0; i < static_cast<int>(stacked.size()); ++i)
        stacked[i] = std::sin(1.0 + 0.37 * i) + (i < 2 ? 2.0 : 0.0);
    std::vector<double> got(stacked.size());
    tovi::SensitivityRhs rhs;
    rhs.configure(lotka_volterra, k.data());
    rhs.evaluate(0.0, stacked.data(), got.data());

    const std::vector<double> y(stacked.begin(), stacked.begin() + neq);
    const std::vector<double> f = equations(y, k);
    for (int i = 0; i < neq; ++i)
        EXPECT_DOUBLE_EQ(got[i], f[i]);
    const double h = 1e-6;
    for (int p = 0; p < npar; ++p) {
        // J_full s by a central quotient along s, df/dk by one along k.
        std::vector<double> up = y, down = y, k_up = k, k_down = k;
        for (int i = 0; i < neq; ++i) {
            up[i] += h * stacked[(p + 1) * neq + i];
            down[i] -= h * stacked[(p + 1) * neq + i];
        }
        k_up[p] += h;
        k_down[p] -= h;
        const std::vector<double> f_up = equations(up, k), f_down = equations(down, k);
        const std::vector<double> g_up = equations(y, k_up), g_down = equations(y, k_down);
        for (int i = 0; i < neq; ++i) {
            const double expected = (f_up[i] - f_down[i] + g_up[i] - g_down[i]) / (2 * h);
            EXPECT_NEAR(got[(p + 1) * neq + i], expected, 1e-8 * (1 + std::fabs(expected)))
                << "parameter " << p << ", entry " << i;
        }
    }
}

// The state at t from a restart at (x, z) with V = m = 0, by the plain
// stacked integration of the state alone.
std::vector<double> state_at(tovi::SensitivityRecord& record, std::vector<double> k, double t)
{
    std::vector<double> y = {1.2, 0.8, 0, 0, 0, 0, 0};
    tovi::LnaSensitivitySystem alone = lotka_volterra;
    alone.npar = 0;
    tovi::integrate_sensitivities(record, alone, y.data(), 0.0, t, k.data(), 1e-12, 1e-12);
    return y;
}

TEST(SensitivityIntegration, EqualsDifferenceQuotientsOfIntegratedStates)
{
    std::vector<double> k = {0.7, 0.3, 0.4};
    tovi::SensitivityRecord record;
    std::vector<double> stacked(neq * (npar + 1), 0.0);
    stacked[0] = 1.2;
    stacked[1] = 0.8;
    EXPECT_EQ(tovi::integrate_sensitivities(record, lotka_volterra, stacked.data(), 0.0, 3.0,
                                            k.data(), 1e-10, 1e-10),
              2);
    EXPECT_GT(record.steps(), 0);

    const std::vector<double> y = state_at(record, k, 3.0);
    const double h = 1e-5;
    for (int i = 0; i < neq; ++i)
        EXPECT_NEAR(stacked[i], y[i], 1e-8 * (1 + std::fabs(y[i])));
    for (int p = 0; p < npar; ++p) {
        std::vector<double> k_up = k, k_down = k;
        k_up[p] += h;
        k_down[p] -= h;
        const std::vector<double> up = state_at(record, k_up, 3.0);
        const std::vector<double> down = state_at(record, k_down, 3.0);
        for (int i = 0; i < neq; ++i) {
            const double expected = (up[i] - down[i]) / (2 * h);
            EXPECT_NEAR(stacked[(p + 1) * neq + i], expected, 1e-6 * (1 + std::fabs(expected)))
                << "parameter " << p << ", entry " << i;
        }
    }
}

TEST(SensitivityIntegration, AWarmRecordAllocatesNothing)
{
    // A likelihood with its gradient over two intervals, once to grow the
    // record and the work, then again under the count.
    std::vector<double> k = {0.7, 0.3, 0.4};
    const double rows[] = {0.0, 120, 80, 0.5, 130, 85, 1.0, 128, 95};
    const double* series[] = {rows};
    const int nrows[] = {3};
    const tovi::ObservedSeries data{series, nrows, 1, 3};
    tovi::SensitivityRecord record;
    tovi::GradientWork work;
    double first[npar];
    double second[npar];
    const double loglik = tovi::loglik_gradient(record, work, lotka_volterra, data, 100.0, 1e-8,
                                                1e-8, k.data(), first);
    ASSERT_TRUE(std::isfinite(loglik));
    ASSERT_GT(work.steps, 0);
    double again = 0.0;
    long allocations = 0;
    {
        tovi::test::AllocationCount count;
        again = tovi::loglik_gradient(record, work, lotka_volterra, data, 100.0, 1e-8, 1e-8,
                                      k.data(), second);
        allocations = count.allocations();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(again, loglik);
    for (int p = 0; p < npar; ++p)
        EXPECT_EQ(second[p], first[p]);
}

TEST(SensitivityIntegration, RefusesAModelWithoutParameterDerivatives)
{
    std::vector<double> k = {0.7, 0.3, 0.4};
    std::vector<double> stacked(neq * (npar + 1), 0.0);
    tovi::LnaSensitivitySystem missing = lotka_volterra;
    missing.parameters = nullptr;
    tovi::SensitivityRecord record;
    try {
        tovi::integrate_sensitivities(record, missing, stacked.data(), 0.0, 1.0, k.data(), 1e-8,
                                      1e-8);
        FAIL() << "no error";
    } catch (const tovi::Error& error) {
        EXPECT_STREQ(error.what(),
                     "integrate_sensitivities: the model has no parameter derivatives");
    }
}

}  // namespace
