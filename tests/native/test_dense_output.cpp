// Dense output from a history array that holds a known polynomial: values and
// derivatives against the polynomial's exact derivatives, the bounds of the
// allowed interval, and the two diagnostics with their console lines.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host_capture.h"
#include "solver/solver.h"
#include "solver_binding.h"

namespace {

constexpr int n_components = 3;
constexpr int max_columns = 13;
const double unit_roundoff = std::ldexp(1.0, -52);

// y_i(t) = sum_m a(i, m) (t - tcur)^m with varied, nonzero coefficients.
double poly_coef(int i, int m) { return ((5 * i + 3 * m) % 7 - 3.5) / (m + 1); }

class Intdy : public ::testing::Test {
protected:
    // The history of the polynomial of degree q as the step core would leave
    // it: column m + 1 is h^m/m! * y^(m)(tcur) = h^m * a(i, m).
    void load(int q, double h, double hu, double tcur)
    {
        ls0001_block& s = tovi::test::solver_ls();
        s.cur_order = q;
        s.coef_len = q + 1;
        s.h = h;
        s.h_last = h;
        s.hu = hu;
        s.tcur = tcur;
        s.unit_roundoff = unit_roundoff;
        s.n_eq = n_components;
        tovi::test::solver_settings().print_flag = 1;
        history.assign(static_cast<std::size_t>(nyh) * max_columns, 0.0);
        for (int m = 0; m <= q; ++m)
            for (int i = 0; i < n_components; ++i)
                history[m * nyh + i] = std::pow(h, m) * poly_coef(i, m);
        tovi::test::reset_capture();
    }

    // The k-th derivative of y_i at t straight from the power form, and the
    // sum of the magnitudes of its terms (the scale of the rounding).
    static long double exact_derivative(int i, int q, int k, double t, double tcur,
                                        long double* scale)
    {
        const long double d = static_cast<long double>(t) - tcur;
        long double sum = 0, mag = 0;
        for (int m = k; m <= q; ++m) {
            long double factor = 1;
            for (int f = m - k + 1; f <= m; ++f)
                factor *= f;
            const long double term = factor * poly_coef(i, m) * std::pow(d, m - k);
            sum += term;
            mag += std::fabs(term);
        }
        *scale = mag;
        return sum;
    }

    int call(double t, int k)
    {
        for (double& x : out)
            x = sentinel;
        int result = 0;
        tovi::test::reporting([&] {
            result = tovi::intdy(tovi::test::solver_state(), t, k, history.data(), nyh, out);
        });
        return result;
    }

    bool out_untouched() const
    {
        for (double x : out)
            if (x != sentinel)
                return false;
        return true;
    }

    // One row more than the equations, as after a call that lowered neq.
    const int nyh = n_components + 1;
    std::vector<double> history;
    double out[n_components];
    static constexpr double sentinel = -12345.0;
};

TEST_F(Intdy, DerivativesOfThePolynomialAcrossTheLastStep)
{
    // h differs from hu, as after the step core has rescaled the history for
    // the next step: the interval is set by hu, the scaling by h. The last two
    // cases integrate toward decreasing t.
    struct Case {
        int q;
        double h, hu, tcur;
    };
    const Case cases[] = {
        {1, 0.5, 0.75, 2.0},
        {3, 0.5, 0.75, 2.0},
        {5, 0.25, 0.5, -1.0},
        {12, 0.5, 0.75, 3.0},
        {4, -0.5, -0.75, 1.0},
        {12, -0.25, -0.5, 0.0},
    };
    const double fractions[] = {0.0, 0.2, 0.5, 0.9, 1.0};  // t = tcur - fraction*hu
    for (const Case& c : cases) {
        load(c.q, c.h, c.hu, c.tcur);
        for (double fraction : fractions) {
            const double t = c.tcur - fraction * c.hu;
            for (int k = 0; k <= c.q; ++k) {
                ASSERT_EQ(call(t, k), 0) << "q " << c.q << ", t " << t << ", k " << k;
                for (int i = 0; i < n_components; ++i) {
                    long double scale;
                    const long double expected =
                        exact_derivative(i, c.q, k, t, c.tcur, &scale);
                    EXPECT_NEAR(out[i], static_cast<double>(expected),
                                static_cast<double>(1e-14L * scale))
                        << "q " << c.q << ", h " << c.h << ", t " << t << ", k " << k
                        << ", i " << i;
                }
            }
        }
    }
    EXPECT_EQ(tovi::test::console_text(), "");
}

TEST_F(Intdy, AtTcurTheValueIsColumnOneExactly)
{
    load(5, 0.375, 0.5, 1.25);
    ASSERT_EQ(call(1.25, 0), 0);
    for (int i = 0; i < n_components; ++i)
        EXPECT_EQ(out[i], history[i]) << "i " << i;
}

TEST_F(Intdy, TheBackEndHasSlackOfOneHundredRoundoffs)
{
    // tcur = 2, hu = 0.5: the back end is tcur - hu*(1 + 100u) = 1.5 - 50u,
    // exactly representable (the spacing of doubles in [1, 2) is u). There is
    // no slack beyond tcur.
    load(2, 0.25, 0.5, 2.0);
    const double u = unit_roundoff;
    struct Case {
        const char* label;
        double t;
        int status;
    };
    const Case cases[] = {
        {"tcur - hu", 1.5, 0},
        {"inside the slack", 1.5 - 49 * u, 0},
        {"the back end itself", 1.5 - 50 * u, 0},
        {"just beyond the slack", 1.5 - 51 * u, -2},
        {"tcur", 2.0, 0},
        {"just beyond tcur", std::nextafter(2.0, 3.0), -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.t, 0), c.status) << c.label;
}

TEST_F(Intdy, IllegalOrderGivesMinusOneAndMessage51)
{
    struct Case {
        int k;
        const char* value_line;
    };
    const Case cases[] = {
        {3, "      in above message,  i1 =         3"},
        {-1, "      in above message,  i1 =        -1"},
    };
    for (const Case& c : cases) {
        load(2, 0.25, 0.5, 2.0);
        EXPECT_EQ(call(1.75, c.k), -1) << "k " << c.k;
        EXPECT_TRUE(out_untouched()) << "k " << c.k;
        const std::vector<std::string> expected = {
            " intdy--  k (=i1) illegal        ",
            c.value_line,
        };
        EXPECT_EQ(tovi::test::console_lines(), expected) << "k " << c.k;
    }
}

TEST_F(Intdy, TimeOutsideTheStepGivesMinusTwoAndMessage52)
{
    // The back end 1.5 - 50u shows as 0.15D+01 to 13 digits.
    load(2, 0.25, 0.5, 2.0);
    EXPECT_EQ(call(-3.0, 1), -2);
    EXPECT_TRUE(out_untouched());
    const std::vector<std::string> expected = {
        " intdy--  t (=r1) illegal        ",
        "      in above message,  r1 = -0.3000000000000D+01",
        "       t not in interval tcur - hu (= r1) to tcur (=r2)      ",
        "      in above,  r1 =  0.1500000000000D+01   r2 =  0.2000000000000D+01",
    };
    EXPECT_EQ(tovi::test::console_lines(), expected);
}

}  // namespace
