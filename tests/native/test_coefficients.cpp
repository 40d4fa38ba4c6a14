// The coefficient and test-constant tables of both method families, checked
// against exact fractions: quoted ones for the low orders, and for every
// order the classical Adams-Moulton series and the interpolation conditions
// that define the Nordsieck correction vector.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "solver/solver.h"

namespace {

constexpr int coef_rows = 13;
constexpr int test_rows = 3;
constexpr int columns = 12;

struct Tables {
    double elco[coef_rows * columns];
    double tesco[test_rows * columns];

    explicit Tables(double fill)
    {
        for (double& x : elco)
            x = fill;
        for (double& x : tesco)
            x = fill;
    }
    double coef(int i, int q) const { return elco[(q - 1) * coef_rows + (i - 1)]; }
    double test(int k, int q) const { return tesco[(q - 1) * test_rows + (k - 1)]; }
};

Tables adams()
{
    Tables t(std::numeric_limits<double>::quiet_NaN());
    tovi::cfode(1, t.elco, t.tesco);
    return t;
}

Tables bdf()
{
    Tables t(std::numeric_limits<double>::quiet_NaN());
    tovi::cfode(2, t.elco, t.tesco);
    return t;
}

// Distance in units in the last place between two finite doubles.
std::int64_t ulp_distance(double a, double b)
{
    auto ordered = [](double x) {
        std::int64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

// An exact fraction; num/den is its nearest double as long as both fit in 53
// bits, since one IEEE division rounds correctly.
struct Fraction {
    std::int64_t num;
    std::int64_t den;
};

Fraction reduced(std::int64_t num, std::int64_t den)
{
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const std::int64_t g = std::gcd(num < 0 ? -num : num, den);
    return {num / g, den / g};
}

Fraction operator+(Fraction a, Fraction b)
{
    const std::int64_t g = std::gcd(a.den, b.den);
    return reduced(a.num * (b.den / g) + b.num * (a.den / g), a.den / g * b.den);
}

Fraction operator/(Fraction a, std::int64_t m) { return reduced(a.num, a.den * m); }

double nearest(Fraction f)
{
    constexpr std::int64_t exact_limit = std::int64_t{1} << 53;
    EXPECT_LT(std::llabs(f.num), exact_limit);
    EXPECT_LT(f.den, exact_limit);
    return static_cast<double>(f.num) / static_cast<double>(f.den);
}

#define EXPECT_ULPS(actual, expected, bound, label)        \
    EXPECT_LE(ulp_distance((actual), (expected)), (bound)) \
        << label << ": got " << (actual) << " expected " << (expected)

// A table entry is formed by a chain of a few roundings: within 2 ulps of the
// exact fraction. The Adams error scale test(2, q) = 1/(F*B) divides by an
// alternating sum B and a running 1/q!, and an error constant multiplies two
// entries, so those carry up to a handful of ulps; 8 is still far below what
// any wrong term or index would give.
constexpr std::int64_t entry_ulps = 2;
constexpr std::int64_t derived_ulps = 8;

struct TellingCase {
    int meth;
    int q;
    std::vector<Fraction> coefs;  // l_1 .. l_(q+1)
    Fraction tests[3];            // test(1, q), test(2, q), test(3, q)
};

TEST(Cfode, LowOrdersGiveTheExactFractions)
{
    const TellingCase cases[] = {
        {1, 1, {{1, 1}, {1, 1}}, {{0, 1}, {2, 1}, {12, 1}}},
        {1, 2, {{1, 2}, {1, 1}, {1, 2}}, {{1, 1}, {12, 1}, {24, 1}}},
        {1, 3, {{5, 12}, {1, 1}, {3, 4}, {1, 6}}, {{2, 1}, {24, 1}, {720, 19}}},
        {2, 1, {{1, 1}, {1, 1}}, {{1, 1}, {2, 1}, {3, 1}}},
        {2, 2, {{2, 3}, {1, 1}, {1, 3}}, {{1, 1}, {9, 2}, {6, 1}}},
        {2, 3, {{6, 11}, {1, 1}, {6, 11}, {1, 11}}, {{1, 2}, {22, 3}, {55, 6}}},
        {2, 5, {{60, 137}, {1, 1}, {225, 274}, {85, 274}, {15, 274}, {1, 274}}, {{1, 24}, {137, 10}, {959, 60}}},
    };
    const Tables family[] = {adams(), bdf()};
    for (const TellingCase& c : cases) {
        const Tables& t = family[c.meth - 1];
        for (int i = 1; i <= c.q + 1; ++i)
            EXPECT_ULPS(t.coef(i, c.q), nearest(c.coefs[i - 1]), entry_ulps,
                        "meth " << c.meth << " coef(" << i << ", " << c.q << ")");
        for (int k = 1; k <= 3; ++k)
            EXPECT_ULPS(t.test(k, c.q), nearest(c.tests[k - 1]), entry_ulps,
                        "meth " << c.meth << " test(" << k << ", " << c.q << ")");
    }
}

TEST(Cfode, ErrorConstantsAreTheExactFractions)
{
    // test(2, q) * coef(q + 1, q), which the step core stores per order.
    const Fraction adams_expected[] = {{2, 1}, {6, 1}, {4, 1}, {30, 19}, {4, 9}, {84, 863}};
    const Fraction bdf_expected[] = {{2, 1}, {3, 2}, {2, 3}, {5, 24}, {1, 20}};
    const Tables a = adams();
    const Tables b = bdf();
    for (int q = 1; q <= 6; ++q)
        EXPECT_ULPS(a.test(2, q) * a.coef(q + 1, q), nearest(adams_expected[q - 1]),
                    derived_ulps, "Adams order " << q);
    for (int q = 1; q <= 5; ++q)
        EXPECT_ULPS(b.test(2, q) * b.coef(q + 1, q), nearest(bdf_expected[q - 1]),
                    derived_ulps, "BDF order " << q);
}

TEST(Cfode, AdamsLeadingTermsFollowTheMoultonSeries)
{
    // The Adams-Moulton method of order q in backward differences is
    // y_n = y_(n-1) + h * sum_(j<q) g_j del^j f_n with g_0 = 1 and
    // sum_(i<=j) g_i/(j+1-i) = 0. Its weight on f_n is sum_(j<q) g_j, which
    // is l_1, and its local error constant is g_q, whose magnitude is
    // 1/test(2, q).
    Fraction g[columns + 1];
    g[0] = {1, 1};
    for (int j = 1; j <= columns; ++j) {
        Fraction sum{0, 1};
        for (int i = 0; i < j; ++i)
            sum = sum + g[i] / (j + 1 - i);
        g[j] = {-sum.num, sum.den};
    }

    const Tables t = adams();
    Fraction l1{0, 1};
    for (int q = 1; q <= columns; ++q) {
        l1 = l1 + g[q - 1];
        EXPECT_ULPS(t.coef(1, q), nearest(l1), entry_ulps, "l_1 of order " << q);
        EXPECT_ULPS(t.test(2, q), nearest(reduced(-g[q].den, g[q].num)), derived_ulps,
                    "test(2, " << q << ")");
    }
    EXPECT_EQ(t.test(3, columns), 0.0);
}

// Lambda(s) = sum_j coef(j+1, q) s^j and its derivative, evaluated in long
// double; *scale receives the sum of the terms' magnitudes, the size of the
// rounding the coefficients can carry into the result.
long double correction_value(const Tables& t, int q, long double s, long double* scale)
{
    long double sum = 0, mag = 0, power = 1;
    for (int j = 0; j <= q; ++j) {
        const long double term = t.coef(j + 1, q) * power;
        sum += term;
        mag += std::fabs(term);
        power *= s;
    }
    *scale = mag;
    return sum;
}

long double correction_slope(const Tables& t, int q, long double s, long double* scale)
{
    long double sum = 0, mag = 0, power = 1;
    for (int j = 1; j <= q; ++j) {
        const long double term = j * t.coef(j + 1, q) * power;
        sum += term;
        mag += std::fabs(term);
        power *= s;
    }
    *scale = mag;
    return sum;
}

constexpr long double relative_slack = 1e-14L;

TEST(Cfode, AdamsCorrectionKeepsThePreviousValueAndSlopes)
{
    // Adding Lambda times the correction must leave the polynomial's value at
    // the previous point and its slopes at the q - 1 points before the new
    // one unchanged, and change the slope at the new point by exactly one
    // unit. These q + 1 conditions determine every coefficient of the order.
    const Tables t = adams();
    long double scale;
    for (int q = 1; q <= columns; ++q) {
        EXPECT_EQ(t.coef(2, q), 1.0) << "order " << q;
        const long double at_previous = correction_value(t, q, -1, &scale);
        EXPECT_LE(std::fabs(at_previous), relative_slack * scale) << "order " << q;
        for (int m = 1; m < q; ++m) {
            const long double slope = correction_slope(t, q, -m, &scale);
            EXPECT_LE(std::fabs(slope), relative_slack * scale)
                << "order " << q << ", slope at -" << m;
        }
    }
}

TEST(Cfode, BdfCorrectionVanishesAtThePreviousPoints)
{
    // The BDF correction must keep the values at the q previous points.
    const Tables t = bdf();
    long double scale;
    for (int q = 1; q <= 5; ++q) {
        EXPECT_EQ(t.coef(2, q), 1.0) << "order " << q;
        for (int m = 1; m <= q; ++m) {
            const long double value = correction_value(t, q, -m, &scale);
            EXPECT_LE(std::fabs(value), relative_slack * scale)
                << "order " << q << ", value at -" << m;
        }
    }
}

TEST(Cfode, BdfLeavesColumnsSixToTwelveAlone)
{
    const double sentinel = 12345.678;
    Tables alone(sentinel);
    tovi::cfode(2, alone.elco, alone.tesco);

    const Tables adams_only = adams();
    Tables both = adams_only;
    tovi::cfode(2, both.elco, both.tesco);

    for (int q = 1; q <= 5; ++q) {
        for (int i = 1; i <= q + 1; ++i)
            EXPECT_EQ(both.coef(i, q), alone.coef(i, q)) << "coef(" << i << ", " << q << ")";
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(both.test(k, q), alone.test(k, q)) << "test(" << k << ", " << q << ")";
    }
    for (int q = 6; q <= columns; ++q) {
        for (int i = 1; i <= coef_rows; ++i) {
            EXPECT_EQ(alone.coef(i, q), sentinel) << "coef(" << i << ", " << q << ")";
            if (i <= q + 1) {
                EXPECT_EQ(both.coef(i, q), adams_only.coef(i, q))
                    << "coef(" << i << ", " << q << ")";
            }
        }
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(alone.test(k, q), sentinel) << "test(" << k << ", " << q << ")";
            EXPECT_EQ(both.test(k, q), adams_only.test(k, q)) << "test(" << k << ", " << q << ")";
        }
    }
}

}  // namespace

// The step core loads the tables from copies made once; they must be the very
// entries cfode writes, including what it leaves alone.
TEST(FamilyTables, LoadingWritesExactlyWhatCfodeWrites)
{
    for (int meth : {1, 2}) {
        for (int before : {1, 2}) {
            double elco_cfode[13 * 12], tesco_cfode[3 * 12];
            double elco_loaded[13 * 12], tesco_loaded[3 * 12];
            for (int i = 0; i < 13 * 12; ++i)
                elco_cfode[i] = elco_loaded[i] = -1000.0 - i;
            for (int i = 0; i < 3 * 12; ++i)
                tesco_cfode[i] = tesco_loaded[i] = -2000.0 - i;
            tovi::cfode(before, elco_cfode, tesco_cfode);
            tovi::cfode(before, elco_loaded, tesco_loaded);

            tovi::cfode(meth, elco_cfode, tesco_cfode);
            tovi::load_family_tables(meth, elco_loaded, tesco_loaded);
            for (int i = 0; i < 13 * 12; ++i)
                ASSERT_EQ(std::memcmp(&elco_cfode[i], &elco_loaded[i], sizeof(double)), 0)
                    << "family " << meth << " after " << before << ", entry " << i;
            for (int i = 0; i < 3 * 12; ++i)
                ASSERT_EQ(std::memcmp(&tesco_cfode[i], &tesco_loaded[i], sizeof(double)), 0)
                    << "family " << meth << " after " << before << ", entry " << i;
        }
    }
}
