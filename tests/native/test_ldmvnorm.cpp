// The multivariate normal log-density against closed forms: the scalar
// case, a 2 x 2 covariance through its explicit inverse, a 3 x 3 one through
// its cofactor determinant, and the covariances it cannot score (a negative
// determinant, an exact zero pivot), which must give NaN without ever
// reaching GSL's error handler.

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include <gsl/gsl_errno.h>

#include "contracts/likelihood.h"

namespace {

const double log_two_pi = std::log(2.0 * M_PI);

tovi::GslVector vector_of(std::initializer_list<double> values)
{
    tovi::GslVector v = tovi::make_vector(values.size());
    size_t i = 0;
    for (double value : values)
        gsl_vector_set(v.get(), i++, value);
    return v;
}

// A square matrix from its rows as they read on paper.
tovi::GslMatrix matrix_of(size_t n, std::initializer_list<double> rows)
{
    tovi::GslMatrix m = tovi::make_matrix(n, n);
    auto value = rows.begin();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            gsl_matrix_set(m.get(), i, j, *value++);
    return m;
}

double density(const tovi::GslVector& x, const tovi::GslVector& mean,
               const tovi::GslMatrix& sigma)
{
    return tovi::ldmvnorm(static_cast<int>(x->size), x.get(), mean.get(), sigma.get());
}

// Counts every GSL error raised while it lives, instead of letting the
// default handler abort the test run.
class GslErrorCounter {
public:
    GslErrorCounter() : previous_(gsl_set_error_handler(&count)) { errors = 0; }
    ~GslErrorCounter() { gsl_set_error_handler(previous_); }
    static int errors;

private:
    static void count(const char*, const char*, int, int) { ++errors; }
    gsl_error_handler_t* previous_;
};
int GslErrorCounter::errors = 0;

TEST(Ldmvnorm, ScalarCaseIsTheNormalLogDensity)
{
    struct Case {
        double x, mean, variance;
    };
    for (const Case& c : {Case{0.0, 0.0, 1.0}, Case{3.5, 1.25, 2.0}, Case{-7.0, 4.0, 0.01},
                          Case{1e3, 998.0, 1e4}, Case{12.0, 12.0, 1e-8}}) {
        const double d = c.x - c.mean;
        const double expected = -0.5 * (std::log(c.variance) + log_two_pi + d * d / c.variance);
        EXPECT_NEAR(density(vector_of({c.x}), vector_of({c.mean}), matrix_of(1, {c.variance})),
                    expected, 1e-13 * (1.0 + std::fabs(expected)))
            << "x " << c.x << " mean " << c.mean << " variance " << c.variance;
    }
}

TEST(Ldmvnorm, TwoByTwoMatchesTheExplicitInverse)
{
    // Sigma = [a b; b c] has det a c - b^2 and quadratic form
    // (c d1^2 - 2 b d1 d2 + a d2^2) / det.
    const double a = 2.5, b = -0.75, c = 1.5;
    const double x1 = 3.0, x2 = -1.0, m1 = 1.0, m2 = 0.5;
    const double det = a * c - b * b;
    const double d1 = x1 - m1, d2 = x2 - m2;
    const double q = (c * d1 * d1 - 2.0 * b * d1 * d2 + a * d2 * d2) / det;
    const double expected = -0.5 * (std::log(det) + 2.0 * log_two_pi + q);
    EXPECT_NEAR(density(vector_of({x1, x2}), vector_of({m1, m2}), matrix_of(2, {a, b, b, c})),
                expected, 1e-13);
}

TEST(Ldmvnorm, AtTheMeanOnlyTheDeterminantRemains)
{
    const auto sigma = matrix_of(3, {4.0, 2.0, 0.6,
                                     2.0, 3.0, 0.5,
                                     0.6, 0.5, 2.0});
    const double det = 4.0 * (3.0 * 2.0 - 0.5 * 0.5) - 2.0 * (2.0 * 2.0 - 0.5 * 0.6) +
                       0.6 * (2.0 * 0.5 - 3.0 * 0.6);
    const auto point = vector_of({10.0, 20.0, 30.0});
    EXPECT_NEAR(density(point, point, sigma), -0.5 * (std::log(det) + 3.0 * log_two_pi), 1e-13);
}

TEST(Ldmvnorm, IdentityCovarianceIsHalfTheSquaredDistance)
{
    const auto identity = matrix_of(4, {1, 0, 0, 0,
                                        0, 1, 0, 0,
                                        0, 0, 1, 0,
                                        0, 0, 0, 1});
    const double squared = 1.0 + 4.0 + 0.25 + 9.0;
    EXPECT_NEAR(density(vector_of({1.0, 2.0, 0.5, -3.0}), vector_of({0.0, 0.0, 0.0, 0.0}),
                        identity),
                -0.5 * (4.0 * log_two_pi + squared), 1e-13);
}

TEST(Ldmvnorm, SwappingPointAndMeanChangesNothing)
{
    // d changes sign, which is exact, so the result is identical.
    const auto sigma = matrix_of(3, {4.0, 2.0, 0.6,
                                     2.0, 3.0, 0.5,
                                     0.6, 0.5, 2.0});
    const auto x = vector_of({1.3, -2.7, 0.4});
    const auto mean = vector_of({0.9, 1.1, -5.0});
    EXPECT_EQ(density(x, mean, sigma), density(mean, x, sigma));
}

TEST(Ldmvnorm, NegativeDeterminantGivesNaN)
{
    GslErrorCounter counter;
    EXPECT_TRUE(std::isnan(
        density(vector_of({0.5, 0.5}), vector_of({0.0, 0.0}), matrix_of(2, {1.0, 2.0, 2.0, 1.0}))));
    EXPECT_TRUE(std::isnan(density(vector_of({1.0}), vector_of({0.0}), matrix_of(1, {-2.0}))));
    EXPECT_EQ(GslErrorCounter::errors, 0);
}

TEST(Ldmvnorm, SingularCovarianceGivesNaNWithoutAGslError)
{
    GslErrorCounter counter;
    // A zero-length interval leaves V = 0; two fully correlated species give
    // an exact zero pivot in the second column.
    EXPECT_TRUE(std::isnan(density(vector_of({1.0}), vector_of({1.0}), matrix_of(1, {0.0}))));
    EXPECT_TRUE(std::isnan(density(vector_of({1.0, 2.0}), vector_of({0.0, 0.0}),
                                   matrix_of(2, {0.0, 0.0, 0.0, 0.0}))));
    EXPECT_TRUE(std::isnan(density(vector_of({1.0, 2.0}), vector_of({0.0, 0.0}),
                                   matrix_of(2, {2.0, 2.0, 2.0, 2.0}))));
    EXPECT_TRUE(std::isnan(density(vector_of({1.0, 2.0, 3.0}), vector_of({0.0, 0.0, 0.0}),
                                   matrix_of(3, {1.0, 0.0, 0.0,
                                                 0.0, 0.0, 0.0,
                                                 0.0, 0.0, 4.0}))));
    EXPECT_EQ(GslErrorCounter::errors, 0);
}

TEST(Ldmvnorm, InputsAreLeftUnchanged)
{
    const std::vector<double> sigma_values = {4.0, 2.0, 0.6, 2.0, 3.0, 0.5, 0.6, 0.5, 2.0};
    const auto sigma = matrix_of(3, {4.0, 2.0, 0.6, 2.0, 3.0, 0.5, 0.6, 0.5, 2.0});
    const auto x = vector_of({1.3, -2.7, 0.4});
    const auto mean = vector_of({0.9, 1.1, -5.0});
    density(x, mean, sigma);

    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            EXPECT_EQ(gsl_matrix_get(sigma.get(), i, j), sigma_values[3 * i + j]);
    EXPECT_EQ(gsl_vector_get(x.get(), 0), 1.3);
    EXPECT_EQ(gsl_vector_get(x.get(), 1), -2.7);
    EXPECT_EQ(gsl_vector_get(x.get(), 2), 0.4);
    EXPECT_EQ(gsl_vector_get(mean.get(), 0), 0.9);
    EXPECT_EQ(gsl_vector_get(mean.get(), 1), 1.1);
    EXPECT_EQ(gsl_vector_get(mean.get(), 2), -5.0);
}

TEST(Ldmvnorm, ReusedWorkGivesTheSameResultsAsFreshWork)
{
    // The likelihood reuses one set of work objects for every observation;
    // nothing may carry over, not even from a singular covariance that
    // returned early.
    const auto x = vector_of({1.3, -2.7});
    const auto mean = vector_of({0.9, 1.1});
    const auto good = matrix_of(2, {2.5, -0.75, -0.75, 1.5});
    const auto other = matrix_of(2, {0.5, 0.1, 0.1, 8.0});
    const auto singular = matrix_of(2, {2.0, 2.0, 2.0, 2.0});

    tovi::DensityWork work(2);
    const double first = tovi::ldmvnorm(2, x.get(), mean.get(), good.get(), work);
    EXPECT_EQ(first, density(x, mean, good));
    EXPECT_TRUE(std::isnan(tovi::ldmvnorm(2, x.get(), mean.get(), singular.get(), work)));
    EXPECT_EQ(tovi::ldmvnorm(2, x.get(), mean.get(), other.get(), work),
              density(x, mean, other));
    EXPECT_EQ(tovi::ldmvnorm(2, x.get(), mean.get(), good.get(), work), first);
}

TEST(Ldmvnorm, DimensionBelowOneIsAnError)
{
    EXPECT_THROW(tovi::DensityWork(0), tovi::Error);
    EXPECT_THROW(tovi::DensityWork(-3), tovi::Error);
}

}  // namespace
