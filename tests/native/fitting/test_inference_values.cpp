// The values the inference code computes, against closed forms: the
// finite-difference Hessian of a polynomial its stencils differentiate
// exactly, the confidence limits of a quadratic log-likelihood in the
// log-parameters, and the barrier that the penalised objective adds.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include "contracts/fitting/inference.h"
#include "contracts/likelihood.h"
#include "host_capture.h"
#include "support/gsl_support.h"

namespace {

// log L = -1/2 (a (l0 - c0)^2 + 2 rho (l0 - c0)(l1 - c1) + b (l1 - c1)^2), l = log theta.
constexpr double a = 4.0;
constexpr double b = 1.0;
constexpr double rho = 0.6;
const double centre[2] = {0.3, -0.7};

}  // namespace

namespace tovi {

double llik(model_context** ctx, double* theta)
{
    (void)ctx;
    const double d0 = std::log(theta[0]) - centre[0];
    const double d1 = std::log(theta[1]) - centre[1];
    return -0.5 * (a * d0 * d0 + 2 * rho * d0 * d1 + b * d1 * d1);
}

}  // namespace tovi

namespace {

// f = 2 x0^2 + 3 x0 x1 - x1^2 + x0 x2 + x2^2 / 2 + x1^3 - x2^4 / 12: the
// five-point second difference is exact up to degree 5 and the mixed
// difference for every term above, so H is known to rounding.
double polynomial(const gsl_vector* x, void*)
{
    const double x0 = gsl_vector_get(x, 0);
    const double x1 = gsl_vector_get(x, 1);
    const double x2 = gsl_vector_get(x, 2);
    return 2 * x0 * x0 + 3 * x0 * x1 - x1 * x1 + x0 * x2 + 0.5 * x2 * x2 + x1 * x1 * x1 -
           x2 * x2 * x2 * x2 / 12;
}

TEST(InferenceValues, HessianOfAPolynomialIsExactToRounding)
{
    tovi::GslVector x = tovi::make_vector(3);
    gsl_vector_set(x.get(), 0, 0.5);
    gsl_vector_set(x.get(), 1, -1.5);
    gsl_vector_set(x.get(), 2, 2.0);
    tovi::GslMatrix h = tovi::make_matrix(3, 3);
    ASSERT_EQ(tovi::hessian(x.get(), polynomial, nullptr, 1e-3, h.get()), 0);
    const double x1 = -1.5;
    const double x2 = 2.0;
    const double expected[3][3] = {{4, 3, 1}, {3, -2 + 6 * x1, 0}, {1, 0, 1 - x2 * x2}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(gsl_matrix_get(h.get(), i, j), expected[i][j], 1e-6)
                << "H(" << i << ", " << j << ")";
}

model_context quadratic_record()
{
    model_context record{};
    record.npar = 2;
    record.method = tovi::method_concentrations;
    record.system_size = 1;
    record.hess_step = 1e-3;
    return record;
}

TEST(InferenceValues, ConfidenceLimitsComeFromTheInverseCurvature)
{
    // The curvature of minus log L is [a rho; rho b]; its inverse has
    // diagonal b / det and a / det.
    model_context record = quadratic_record();
    model_context* handle = &record;
    tovi::GslVector x = tovi::make_vector(2);
    gsl_vector_set(x.get(), 0, centre[0]);
    gsl_vector_set(x.get(), 1, centre[1]);
    double uc[2], es[2], lc[2];
    tovi::varcov(&handle, x.get(), uc, es, lc);
    const double det = a * b - rho * rho;
    const double variance[2] = {b / det, a / det};
    for (int i = 0; i < 2; ++i) {
        const double half = 1.959964 * std::sqrt(variance[i]);
        EXPECT_NEAR(es[i], std::exp(centre[i]), 1e-12) << i;
        EXPECT_NEAR(uc[i], std::exp(centre[i] + half), 1e-6 * uc[i]) << i;
        EXPECT_NEAR(lc[i], std::exp(centre[i] - half), 1e-6 * lc[i]) << i;
    }
}

TEST(InferenceValues, PenalisedObjectiveSubtractsTheWeightedBarrier)
{
    // Rates w inside (0, 3); the barrier is sum log(w) + log(1 - w / 3).
    // Under method 1 w is the rate on the concentration scale,
    // exp(x) / Omega^(order - 1); otherwise it is exp(x) itself.
    int orders[2] = {1, 2};
    struct Case {
        int method;
        double theta[2];
        double w[2];
    } cases[] = {
        {tovi::method_by_interval, {0.5, 2.0}, {0.5, 2.0}},
        {tovi::method_concentrations, {0.5, 40.0}, {0.5, 40.0 / 20.0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.method);
        model_context record = quadratic_record();
        record.method = c.method;
        record.system_size = 20;
        record.orders = orders;
        record.penalise = 1;
        record.penalty_weight = 0.25;
        tovi::GslVector x = tovi::make_vector(2);
        gsl_vector_set(x.get(), 0, std::log(c.theta[0]));
        gsl_vector_set(x.get(), 1, std::log(c.theta[1]));
        model_context* handle = &record;
        double barrier = 0.0;
        for (double w : c.w)
            barrier += std::log(w) + std::log1p(-w / 3);
        EXPECT_NEAR(tovi::my_f(x.get(), &record),
                    -tovi::llik(&handle, c.theta) - 0.25 * barrier, 1e-12);
    }
}

TEST(InferenceValues, BfgsTakesExactlyMaxiterIterations)
{
    // With tol 0 the gradient test never passes, so only the cap ends the
    // run: one progress line per iteration and nothing else.
    tovi::GslErrorScope gsl_errors;
    for (int cap : {1, 2}) {
        SCOPED_TRACE(cap);
        tovi::test::reset_capture();
        model_context record = quadratic_record();
        tovi::GslVector logpar = tovi::make_vector_zero(2);
        record.logpar = logpar.get();
        record.maxiter = cap;
        record.tol = 0.0;
        model_context* handle = &record;
        tovi::optim2(&handle);
        const std::vector<std::string> lines = tovi::test::console_lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(cap));
        for (int k = 1; k <= cap; ++k) {
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%5d: ", k);
            EXPECT_EQ(lines[k - 1].rfind(prefix, 0), 0u) << lines[k - 1];
        }
    }
}

}  // namespace
