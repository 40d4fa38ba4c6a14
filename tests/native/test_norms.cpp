// Error weights and the weighted max norms: each tolerance kind, NaN terms,
// empty input, and the band norm against the full-matrix norm of the same
// matrix.
//
// Values are dyadic wherever a result is compared exactly, so the expected
// numbers below are exact in binary.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "solver/solver.h"

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(Ewset, EachToleranceKindPicksScalarOrVector)
{
    const double ycur[3] = {-2.0, 8.0, 16.0};
    const double rtol_vec[3] = {0.5, 0.25, 0.125};
    const double atol_vec[3] = {1.0, 2.0, 4.0};
    // The scalars are single objects, so reading past them is an overflow the
    // address sanitizer reports.
    const double rtol_one = 0.5;
    const double atol_one = 1.0;

    struct Case {
        int itol;
        const double* rtol;
        const double* atol;
        double expected[3];
    };
    const Case cases[] = {
        {1, &rtol_one, &atol_one, {2.0, 5.0, 9.0}},
        {2, &rtol_one, atol_vec, {2.0, 6.0, 12.0}},
        {3, rtol_vec, &atol_one, {2.0, 3.0, 3.0}},
        {4, rtol_vec, atol_vec, {2.0, 4.0, 6.0}},
    };
    for (const Case& c : cases) {
        double ewt[3] = {-1.0, -1.0, -1.0};
        tovi::ewset(3, c.itol, c.rtol, c.atol, ycur, ewt);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ewt[i], c.expected[i]) << "itol " << c.itol << ", i " << i;
    }
}

TEST(Ewset, ZeroTolerancesAtZeroGiveAZeroWeight)
{
    // The driver relies on seeing the zero to reject the weights.
    const double ycur[2] = {0.0, 3.0};
    const double rtol[2] = {0.0, 0.5};
    const double atol[2] = {0.0, 0.0};
    double ewt[2] = {-1.0, -1.0};
    tovi::ewset(2, 4, rtol, atol, ycur, ewt);
    EXPECT_EQ(ewt[0], 0.0);
    EXPECT_EQ(ewt[1], 1.5);
}

TEST(Ewset, NothingIsWrittenForNOfZeroOrLess)
{
    const double one = 1.0;
    const double ycur[1] = {4.0};
    for (int n : {0, -3}) {
        double ewt[1] = {-7.0};
        tovi::ewset(n, 1, &one, &one, ycur, ewt);
        EXPECT_EQ(ewt[0], -7.0) << "n " << n;
    }
}

TEST(Vmnorm, LargestWeightedMagnitudePassingOverNaN)
{
    struct Case {
        const char* label;
        std::vector<double> v;
        std::vector<double> w;
        double expected;
    };
    const Case cases[] = {
        {"NaN in the middle", {1.0, nan, 3.0}, {1.0, 1.0, 1.0}, 3.0},
        {"NaN alone", {nan}, {1.0}, 0.0},
        {"NaN first", {nan, 2.0}, {1.0, 1.0}, 2.0},
        {"NaN weight", {4.0, 2.0}, {nan, 1.0}, 2.0},
        {"infinity times a zero weight", {inf, 1.0}, {0.0, 1.0}, 1.0},
        {"magnitudes", {-5.0, 2.0}, {1.0, 1.0}, 5.0},
        {"weights scale each term", {-3.0, 1.0}, {0.5, 4.0}, 4.0},
        {"all zero", {0.0, -0.0}, {2.0, 2.0}, 0.0},
    };
    for (const Case& c : cases) {
        const double norm = tovi::vmnorm(static_cast<int>(c.v.size()), c.v.data(), c.w.data());
        EXPECT_EQ(norm, c.expected) << c.label;
    }
}

TEST(Norms, AreZeroForNOfZeroOrLess)
{
    // Nothing may be read: the arrays are null.
    for (int n : {0, -1}) {
        EXPECT_EQ(tovi::vmnorm(n, nullptr, nullptr), 0.0) << "n " << n;
        EXPECT_EQ(tovi::fnorm(n, nullptr, nullptr), 0.0) << "n " << n;
        EXPECT_EQ(tovi::bnorm(n, nullptr, 1, 0, 0, nullptr), 0.0) << "n " << n;
    }
}

TEST(Fnorm, WeightedRowSumsOfAColumnMajorMatrix)
{
    // A = [1 -2; 3 4] by columns, reciprocal weights (1, 1/2):
    // row 1: 1*(1/1 + 2/0.5) = 5, row 2: 0.5*(3/1 + 4/0.5) = 5.5.
    // Reading the matrix by rows would give 7, inverting the weights 10.
    const double a[4] = {1.0, 3.0, -2.0, 4.0};
    const double w[2] = {1.0, 0.5};
    EXPECT_EQ(tovi::fnorm(2, a, w), 5.5);
}

// Column-major matrix-vector product.
std::vector<double> multiply(int n, const std::vector<double>& a, const std::vector<double>& x)
{
    std::vector<double> y(n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            y[i] += a[j * n + i] * x[j];
    return y;
}

TEST(Fnorm, IsTheOperatorNormOfVmnorm)
{
    // With w the reciprocal weights, the norm induced by vmnorm is reached at
    // the vector x_j = sign(a(i, j))/w_j (vmnorm(x) = 1) for the row i that
    // gives the largest vmnorm(A x).
    const int n = 4;
    const std::vector<double> a = {2.0, -1.5, 0.25, 3.0, -4.0, 0.5, 1.0, -2.0,
                                   0.75, 6.0, -3.5, 0.0, 1.25, 2.5, -0.5, 8.0};
    const std::vector<double> w = {0.5, 2.0, 0.125, 1.0};

    double induced = 0.0;
    for (int i = 0; i < n; ++i) {
        std::vector<double> x(n);
        for (int j = 0; j < n; ++j)
            x[j] = (a[j * n + i] < 0 ? -1.0 : 1.0) / w[j];
        ASSERT_EQ(tovi::vmnorm(n, x.data(), w.data()), 1.0);
        const std::vector<double> y = multiply(n, a, x);
        induced = std::fmax(induced, tovi::vmnorm(n, y.data(), w.data()));
    }
    EXPECT_NEAR(tovi::fnorm(n, a.data(), w.data()), induced, 1e-13 * induced);
}

// A full matrix with nonzero entries exactly inside the band, and the same
// matrix in band storage (element (i, j) at row i - j + mu + 1 of column j).
// Every other word of the band storage holds a huge sentinel, so reading
// outside the band shows in the norm.
struct BandFixture {
    int n, ml, mu, ld;
    std::vector<double> full;
    std::vector<double> band;
    std::vector<double> w;

    BandFixture(int n_, int ml_, int mu_, int extra_rows)
        : n(n_), ml(ml_), mu(mu_), ld(ml_ + mu_ + 1 + extra_rows),
          full(static_cast<std::size_t>(n_) * n_, 0.0),
          band(static_cast<std::size_t>(ld) * n_, 1.0e6), w(n_)
    {
        for (int j = 1; j <= n; ++j) {
            for (int i = 1; i <= n; ++i) {
                if (i - j > ml || j - i > mu)
                    continue;
                // Varied magnitudes and signs, never zero.
                const double value = 0.25 * (((3 * i + 5 * j) % 13) - 6.5);
                full[(j - 1) * n + (i - 1)] = value;
                band[(j - 1) * ld + (i - j + mu)] = value;
            }
        }
        for (int i = 0; i < n; ++i)
            w[i] = std::ldexp(1.0, (i % 4) - 2);
    }
};

TEST(Bnorm, EqualsTheFullNormOfTheSameMatrix)
{
    struct Case {
        int n, ml, mu, extra_rows;
    };
    const Case cases[] = {
        {1, 0, 0, 0},  // a single element
        {5, 1, 2, 0},  // the tightest storage
        {5, 1, 2, 1},  // the solver's view: ml rows of fill-in room follow each column
        {6, 3, 0, 0},  // lower band only
        {6, 0, 5, 0},  // upper triangle
        {5, 4, 4, 4},  // the band covers the whole matrix
        {7, 2, 3, 2},
    };
    for (const Case& c : cases) {
        const BandFixture f(c.n, c.ml, c.mu, c.extra_rows);
        const double expected = tovi::fnorm(f.n, f.full.data(), f.w.data());
        EXPECT_GT(expected, 0.0);
        EXPECT_EQ(tovi::bnorm(f.n, f.band.data(), f.ld, f.ml, f.mu, f.w.data()), expected)
            << "n " << c.n << ", ml " << c.ml << ", mu " << c.mu << ", ld " << f.ld;
    }
}

TEST(Bnorm, DiagonalBandIsTheLargestDiagonalMagnitude)
{
    // ml = mu = 0: each row holds one element, and w_i*|a_ii|/w_i is |a_ii|
    // (exactly so with power-of-two weights).
    const double a[4] = {1.5, -6.0, 2.0, 0.5};
    const double w[4] = {4.0, 0.25, 1.0, 8.0};
    EXPECT_EQ(tovi::bnorm(4, a, 1, 0, 0, w), 6.0);
}

TEST(MatrixNorms, ARowWithNaNIsPassedOver)
{
    // Tridiagonal [NaN 9 0; 1 2 1; 0 1 1], unit weights: row 1 would be the
    // largest, but its sum is NaN; rows 2 and 3 give 4 and 2.
    const double full[9] = {nan, 1.0, 0.0, 9.0, 2.0, 1.0, 0.0, 1.0, 1.0};
    // Band storage, ml = mu = 1: rows are super-diagonal, diagonal, sub-diagonal.
    const double band[9] = {0.0, nan, 1.0, 9.0, 2.0, 1.0, 1.0, 1.0, 0.0};
    const double w[3] = {1.0, 1.0, 1.0};
    EXPECT_EQ(tovi::fnorm(3, full, w), 4.0);
    EXPECT_EQ(tovi::bnorm(3, band, 3, 1, 1, w), 4.0);

    // A matrix with every row NaN has norm 0, not NaN.
    const double all_nan[1] = {nan};
    EXPECT_EQ(tovi::fnorm(1, all_nan, w), 0.0);
    EXPECT_EQ(tovi::bnorm(1, all_nan, 1, 0, 0, w), 0.0);
}

}  // namespace
