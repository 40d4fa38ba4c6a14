// LU factorisation and solves, dense and banded.
//
// Small fixtures whose factors follow by hand in exact binary fractions pin
// down the pivot choice, info and the storage layout; random systems check
// that the solves produce a backward-stable solution, measured against the
// original matrix rather than against the factors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "solver/solver.h"

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double eps = std::numeric_limits<double>::epsilon();

// A square matrix kept column-major, built from its rows as they read on paper.
struct Matrix {
    int n = 0;
    std::vector<double> by_cols;
    double operator()(int i, int j) const { return by_cols[(i - 1) + (j - 1) * n]; }
    double& operator()(int i, int j) { return by_cols[(i - 1) + (j - 1) * n]; }
};

Matrix from_rows(int n, std::initializer_list<double> rows)
{
    Matrix a{n, std::vector<double>(n * n)};
    auto value = rows.begin();
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            a(i, j) = *value++;
    return a;
}

// Dense storage with leading dimension lda; the rows below n are padding.
std::vector<double> dense_storage(const Matrix& a, int lda, double padding)
{
    std::vector<double> s(lda * a.n, padding);
    for (int j = 1; j <= a.n; ++j)
        for (int i = 1; i <= a.n; ++i)
            s[(i - 1) + (j - 1) * lda] = a(i, j);
    return s;
}

// Band storage: A(i, j) in row i - j + ml + mu + 1 of column j. Every
// position that holds no element of the band (the fill-in rows, the corners,
// any padding) gets `outside`.
std::vector<double> band_storage(const Matrix& a, int ml, int mu, int lda, double outside)
{
    const int m = ml + mu + 1;
    std::vector<double> s(lda * a.n, outside);
    for (int j = 1; j <= a.n; ++j)
        for (int i = std::max(1, j - mu); i <= std::min(a.n, j + ml); ++i)
            s[(i - j + m - 1) + (j - 1) * lda] = a(i, j);
    return s;
}

// op(A) x in long double, op the identity or the transpose.
std::vector<long double> apply(const Matrix& a, const std::vector<double>& x, bool transposed)
{
    std::vector<long double> y(a.n, 0.0L);
    for (int i = 1; i <= a.n; ++i)
        for (int j = 1; j <= a.n; ++j)
            y[i - 1] += static_cast<long double>(transposed ? a(j, i) : a(i, j)) * x[j - 1];
    return y;
}

// ||op(A) x - b|| / (||op(A)|| ||x||) in the max norm: the backward error a
// stable elimination keeps at a small multiple of n * eps, however the matrix
// is conditioned.
double relative_residual(const Matrix& a, const std::vector<double>& x,
                         const std::vector<double>& b, bool transposed)
{
    const std::vector<long double> ax = apply(a, x, transposed);
    long double r = 0, norm_a = 0, norm_x = 0;
    for (int i = 1; i <= a.n; ++i) {
        r = std::max(r, std::fabs(ax[i - 1] - b[i - 1]));
        norm_x = std::max(norm_x, static_cast<long double>(std::fabs(x[i - 1])));
        long double row = 0;
        for (int j = 1; j <= a.n; ++j)
            row += std::fabs(transposed ? a(j, i) : a(i, j));
        norm_a = std::max(norm_a, row);
    }
    return static_cast<double>(r / (norm_a * norm_x));
}

std::vector<double> exact_rhs(const Matrix& a, const std::vector<double>& x, bool transposed)
{
    const std::vector<long double> ax = apply(a, x, transposed);
    return std::vector<double>(ax.begin(), ax.end());
}

bool all_finite(const Matrix& a)
{
    return std::all_of(a.by_cols.begin(), a.by_cols.end(),
                       [](double v) { return std::isfinite(v); });
}

// ---- Pivot choice and info ---------------------------------------------------

struct PivotCase {
    const char* name;
    Matrix a;
    std::vector<int> ipvt;
    int info;
};

std::vector<PivotCase> pivot_cases()
{
    return {
        {"1x1 zero", from_rows(1, {0.0}), {1}, 1},
        {"1x1 non-zero", from_rows(1, {4.0}), {1}, 0},
        {"1x1 NaN is not a zero pivot", from_rows(1, {nan}), {1}, 0},
        {"permutation", from_rows(2, {0, 1, 1, 0}), {2, 2}, 0},
        {"larger entry below", from_rows(2, {2, 1, 4, 3}), {2, 2}, 0},
        // |-2| = |2|: the first of the two rows wins.
        {"tie below the diagonal", from_rows(3, {1, 0, 0, -2, 1, 0, 2, 0, 1}), {2, 3, 3}, 0},
        // The diagonal ties with a later row and stays the pivot.
        {"tie with the diagonal", from_rows(3, {2, 0, 0, 1, 1, 0, -2, 0, 1}), {1, 2, 3}, 0},
        // Column 1 is zero; column 2 is still eliminated (pivot row 3,
        // multiplier -1/2), which makes the last pivot 2 - 4/2 = 0.
        {"first and last columns singular", from_rows(3, {0, 1, 1, 0, 2, 2, 0, 4, 4}), {1, 3, 3}, 3},
        // Step 1 leaves column 2 zero below row 1; u33 = 7 is not.
        {"middle column singular", from_rows(3, {1, 2, 3, 2, 4, 5, 0, 0, 7}), {2, 2, 3}, 2},
        {"last pivot cancels to zero", from_rows(2, {1, 2, 2, 4}), {2, 2}, 2},
        {"NaN last pivot", from_rows(2, {2, 0, 1, nan}), {1, 2}, 0},
        {"zero column, then NaN last pivot", from_rows(2, {0, 1, 0, nan}), {1, 2}, 1},
    };
}

TEST(LuPivots, DenseAndBandChooseTheSamePivotsAndInfo)
{
    for (const PivotCase& c : pivot_cases()) {
        SCOPED_TRACE(c.name);
        const int n = c.a.n;

        std::vector<double> a = dense_storage(c.a, n, 0.0);
        std::vector<int> ipvt(n, -1);
        EXPECT_EQ(tovi::dgefa(a.data(), n, n, ipvt.data()), c.info);
        EXPECT_EQ(ipvt, c.ipvt);

        // A full band (ml = mu = n - 1) holds any matrix.
        const int ml = n - 1, mu = n - 1, lda = 2 * ml + mu + 1;
        std::vector<double> abd = band_storage(c.a, ml, mu, lda, nan);
        std::vector<int> band_ipvt(n, -1);
        EXPECT_EQ(tovi::dgbfa(abd.data(), lda, n, ml, mu, band_ipvt.data()), c.info);
        EXPECT_EQ(band_ipvt, c.ipvt);

        if (c.info != 0 || !all_finite(c.a))
            continue;
        // x = (1, 2, ..., n) against a right-hand side formed exactly from A.
        std::vector<double> x_true(n);
        for (int i = 0; i < n; ++i)
            x_true[i] = i + 1;
        for (int job : {0, 1}) {
            SCOPED_TRACE("job " + std::to_string(job));
            std::vector<double> b = exact_rhs(c.a, x_true, job != 0);
            tovi::dgesl(a.data(), n, n, ipvt.data(), b.data(), job);
            std::vector<double> bb = exact_rhs(c.a, x_true, job != 0);
            tovi::dgbsl(abd.data(), lda, n, ml, mu, band_ipvt.data(), bb.data(), job);
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(b[i], x_true[i], 4 * eps * n);
                EXPECT_NEAR(bb[i], x_true[i], 4 * eps * n);
            }
        }
    }
}

TEST(LuSolve, SmallExamplesByHand)
{
    // 4 x = 8.
    std::vector<double> one{4.0};
    std::vector<int> ipvt1(1);
    ASSERT_EQ(tovi::dgefa(one.data(), 1, 1, ipvt1.data()), 0);
    std::vector<double> b1{8.0};
    tovi::dgesl(one.data(), 1, 1, ipvt1.data(), b1.data(), 0);
    EXPECT_EQ(b1[0], 2.0);

    // The exchange matrix swaps the components of b.
    std::vector<double> p = dense_storage(from_rows(2, {0, 1, 1, 0}), 2, 0.0);
    std::vector<int> ipvt2(2);
    ASSERT_EQ(tovi::dgefa(p.data(), 2, 2, ipvt2.data()), 0);
    std::vector<double> b2{3.0, 5.0};
    tovi::dgesl(p.data(), 2, 2, ipvt2.data(), b2.data(), 0);
    EXPECT_EQ(b2, (std::vector<double>{5.0, 3.0}));

    // Every job other than 0 solves with the transpose: for A = [2 1; 4 3]
    // and b = (1, 1), A x = b gives (1, -1) and trans(A) x = b (-1/2, 1/2).
    const Matrix a = from_rows(2, {2, 1, 4, 3});
    for (int job : {0, 1, 7, -1}) {
        SCOPED_TRACE("job " + std::to_string(job));
        const std::vector<double> expected =
            job == 0 ? std::vector<double>{1.0, -1.0} : std::vector<double>{-0.5, 0.5};
        std::vector<double> f = dense_storage(a, 2, 0.0);
        std::vector<int> ipvt(2);
        ASSERT_EQ(tovi::dgefa(f.data(), 2, 2, ipvt.data()), 0);
        std::vector<double> b{1.0, 1.0};
        tovi::dgesl(f.data(), 2, 2, ipvt.data(), b.data(), job);
        EXPECT_EQ(b, expected);

        std::vector<double> abd = band_storage(a, 1, 1, 4, nan);
        ASSERT_EQ(tovi::dgbfa(abd.data(), 4, 2, 1, 1, ipvt.data()), 0);
        std::vector<double> bb{1.0, 1.0};
        tovi::dgbsl(abd.data(), 4, 2, 1, 1, ipvt.data(), bb.data(), job);
        EXPECT_EQ(bb, expected);
    }
}

// ---- Storage layout of the factors --------------------------------------------

// A = [1 1 0; 4 1 1; 0 1 1]. Step 1 takes row 2 as pivot, which brings its
// entry in column 3 into row 1: fill-in one place above the upper band.
// By hand: multiplier -1/4, then rows 2 and 3 exchange at step 2 with
// multiplier -3/4, so U = [4 1 1; 0 1 1; 0 0 -1] and ipvt = (2, 3, 3).
const Matrix fill_in_matrix = from_rows(3, {1, 1, 0, 4, 1, 1, 0, 1, 1});

TEST(LuFactors, DenseHoldsUAndNegatedMultipliers)
{
    std::vector<double> a = dense_storage(fill_in_matrix, 3, 0.0);
    std::vector<int> ipvt(3);
    ASSERT_EQ(tovi::dgefa(a.data(), 3, 3, ipvt.data()), 0);
    EXPECT_EQ(ipvt, (std::vector<int>{2, 3, 3}));
    const Matrix expected = from_rows(3, {4, 1, 1, -0.25, 1, 1, 0, -0.75, -1});
    EXPECT_EQ(a, expected.by_cols);
}

TEST(LuFactors, BandHoldsFillInInTheWorkRowsWhateverTheyHeldBefore)
{
    // ml = mu = 1, m = 3: the work row 1 starts as NaN and must end up holding
    // u13 = 1 in column 3; rows 2 and 3 hold the rest of U, row 4 the
    // multipliers.
    const int ml = 1, mu = 1, lda = 2 * ml + mu + 1;
    std::vector<double> abd = band_storage(fill_in_matrix, ml, mu, lda, nan);
    std::vector<int> ipvt(3);
    ASSERT_EQ(tovi::dgbfa(abd.data(), lda, 3, ml, mu, ipvt.data()), 0);
    EXPECT_EQ(ipvt, (std::vector<int>{2, 3, 3}));

    auto at = [&](int r, int j) { return abd[(r - 1) + (j - 1) * lda]; };
    EXPECT_EQ(at(3, 1), 4.0);    // u11
    EXPECT_EQ(at(4, 1), -0.25);  // multiplier of step 1
    EXPECT_EQ(at(2, 2), 1.0);    // u12
    EXPECT_EQ(at(3, 2), 1.0);    // u22
    EXPECT_EQ(at(4, 2), -0.75);  // multiplier of step 2
    EXPECT_EQ(at(1, 3), 1.0);    // u13, the fill-in
    EXPECT_EQ(at(2, 3), 1.0);    // u23
    EXPECT_EQ(at(3, 3), -1.0);   // u33

    // x = (1, 2, 3): A x = (3, 9, 5) and trans(A) x = (9, 6, 5).
    std::vector<double> b{3, 9, 5};
    tovi::dgbsl(abd.data(), lda, 3, ml, mu, ipvt.data(), b.data(), 0);
    EXPECT_EQ(b, (std::vector<double>{1, 2, 3}));
    std::vector<double> bt{9, 6, 5};
    tovi::dgbsl(abd.data(), lda, 3, ml, mu, ipvt.data(), bt.data(), 1);
    EXPECT_EQ(bt, (std::vector<double>{1, 2, 3}));
}

// ---- Band without subdiagonals ---------------------------------------------------

TEST(LuBand, NoSubdiagonalsMeansNoExchangesAndIpvtIsNotRead)
{
    // Upper triangular with two superdiagonals, stored in exactly
    // 2*0 + 2 + 1 = 3 rows.
    const int n = 5, ml = 0, mu = 2, lda = 3;
    const Matrix a = from_rows(n, {0.5, 3, -1, 0, 0,
                                   0, -2, 4, 1, 0,
                                   0, 0, 0.25, -3, 2,
                                   0, 0, 0, 8, 1,
                                   0, 0, 0, 0, -1});
    std::vector<double> abd = band_storage(a, ml, mu, lda, nan);
    std::vector<int> ipvt(n, -1);
    ASSERT_EQ(tovi::dgbfa(abd.data(), lda, n, ml, mu, ipvt.data()), 0);
    EXPECT_EQ(ipvt, (std::vector<int>{1, 2, 3, 4, 5}));

    // With no subdiagonals the solves skip the passes that read ipvt, so a
    // scrambled ipvt must change nothing.
    const std::vector<int> scrambled{5, 4, 3, 2, 1};
    const std::vector<double> x_true{1, -2, 3, 0.5, 4};
    for (int job : {0, 1}) {
        SCOPED_TRACE("job " + std::to_string(job));
        std::vector<double> b = exact_rhs(a, x_true, job != 0);
        tovi::dgbsl(abd.data(), lda, n, ml, mu, scrambled.data(), b.data(), job);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(b[i], x_true[i], 64 * eps);
    }

    // Each diagonal entry is its own pivot, so zeros cannot be pivoted away:
    // info names the last one. With a single candidate the pivot search
    // cannot pass over a NaN either, and a NaN pivot is not a zero one.
    const struct {
        Matrix a;
        int info;
    } diagonal_cases[] = {
        {from_rows(3, {1, 2, 0, 0, 0, 3, 0, 0, 0}), 3},
        {from_rows(3, {0, 2, 0, 0, nan, 3, 0, 0, 2}), 1},
    };
    for (const auto& c : diagonal_cases) {
        std::vector<double> s = band_storage(c.a, 0, 1, 2, nan);
        std::vector<int> sp(3, -1);
        EXPECT_EQ(tovi::dgbfa(s.data(), 2, 3, 0, 1, sp.data()), c.info);
        EXPECT_EQ(sp, (std::vector<int>{1, 2, 3}));
    }
}

// ---- Random systems --------------------------------------------------------------

// Entries uniform in [-1, 1] inside the band, zero outside.
Matrix random_band(int n, int ml, int mu, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix a{n, std::vector<double>(n * n, 0.0)};
    for (int j = 1; j <= n; ++j)
        for (int i = std::max(1, j - mu); i <= std::min(n, j + ml); ++i)
            a(i, j) = u(rng);
    return a;
}

std::vector<double> random_vector(int n, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = u(rng);
    return v;
}

// Backward error allowed for sizes up to 20; the growth of elimination with
// partial pivoting on such matrices is small.
double residual_bound(int n) { return 8.0 * n * eps; }

TEST(LuRandom, DenseSystemsSolveToRoundoff)
{
    std::mt19937 rng(20240611);
    for (int n = 1; n <= 20; ++n) {
        // Padding rows below n hold NaN: they must never be read.
        for (int lda : {n, n + 3}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", lda " + std::to_string(lda));
            const Matrix a = random_band(n, n - 1, n - 1, rng);
            std::vector<double> f = dense_storage(a, lda, nan);
            std::vector<int> ipvt(n);
            ASSERT_EQ(tovi::dgefa(f.data(), lda, n, ipvt.data()), 0);
            for (int job : {0, 1}) {
                const std::vector<double> b = random_vector(n, rng);
                std::vector<double> x = b;
                tovi::dgesl(f.data(), lda, n, ipvt.data(), x.data(), job);
                EXPECT_LE(relative_residual(a, x, b, job != 0), residual_bound(n))
                    << "job " << job;
            }
        }
    }
}

// ---- The same values as the column-oriented elimination ------------------------

// The factorisation and solve exactly as the algorithm states them, one
// element operation at a time: column k of the factors scaled, the columns
// to its right updated by daxpy (which does nothing for a zero multiple),
// the solves by columns with the exchanges interleaved. The library's
// routines unroll, pair and reorder the loops; they must give these values
// bit for bit, because the step core's decisions hang on them.
int reference_dgefa(std::vector<double>& a, int lda, int n, std::vector<int>& ipvt)
{
    const auto at = [&](int i, int j) -> double& { return a[(i - 1) + (j - 1) * lda]; };
    int info = 0;
    for (int k = 1; k <= n - 1; ++k) {
        int l = k;
        for (int i = k + 1; i <= n; ++i)
            if (std::fabs(at(i, k)) > std::fabs(at(l, k)))
                l = i;
        ipvt[k - 1] = l;
        if (at(l, k) == 0.0) {
            info = k;
            continue;
        }
        std::swap(at(l, k), at(k, k));
        const double scale = -1.0 / at(k, k);
        for (int i = k + 1; i <= n; ++i)
            at(i, k) *= scale;
        for (int j = k + 1; j <= n; ++j) {
            const double t = at(l, j);
            std::swap(at(l, j), at(k, j));
            if (t != 0.0)
                for (int i = k + 1; i <= n; ++i)
                    at(i, j) += t * at(i, k);
        }
    }
    ipvt[n - 1] = n;
    if (at(n, n) == 0.0)
        info = n;
    return info;
}

void reference_dgesl(const std::vector<double>& a, int lda, int n, const std::vector<int>& ipvt,
                     std::vector<double>& b)
{
    const auto at = [&](int i, int j) { return a[(i - 1) + (j - 1) * lda]; };
    for (int k = 1; k <= n - 1; ++k) {
        const int l = ipvt[k - 1];
        const double t = b[l - 1];
        b[l - 1] = b[k - 1];
        b[k - 1] = t;
        if (t != 0.0)
            for (int i = k + 1; i <= n; ++i)
                b[i - 1] += t * at(i, k);
    }
    for (int k = n; k >= 1; --k) {
        b[k - 1] /= at(k, k);
        const double t = -b[k - 1];
        if (t != 0.0)
            for (int i = 1; i <= k - 1; ++i)
                b[i - 1] += t * at(i, k);
    }
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Matrices with and without row exchanges (a dominant diagonal needs none),
// sizes on both sides of the unrolled solves' limit, leading dimensions
// with padding, and right-hand sides with exact zeros, whose columns the
// solve skips.
TEST(LuExact, FactorsAndSolvesMatchTheColumnOrientedEliminationBitForBit)
{
    std::mt19937 rng(31337);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n = 1; n <= 24; ++n) {
        for (bool dominant : {false, true}) {
            for (int lda : {n, n + 1}) {
                SCOPED_TRACE("n " + std::to_string(n) + (dominant ? ", dominant" : "") +
                             ", lda " + std::to_string(lda));
                Matrix a = random_band(n, n - 1, n - 1, rng);
                if (dominant)
                    for (int i = 1; i <= n; ++i)
                        a(i, i) = 2.0 * n + u(rng);
                std::vector<double> f = dense_storage(a, lda, nan);
                std::vector<double> g = f;
                std::vector<int> ipvt(n), ref_ipvt(n);
                ASSERT_EQ(tovi::dgefa(f.data(), lda, n, ipvt.data()),
                          reference_dgefa(g, lda, n, ref_ipvt));
                ASSERT_EQ(ipvt, ref_ipvt);
                for (int i = 0; i < lda * n; ++i)
                    ASSERT_TRUE(same_bits(f[i], g[i]) || (std::isnan(f[i]) && std::isnan(g[i])))
                        << "factor word " << i;
                for (int zeros : {0, 1, 3}) {
                    std::vector<double> b = random_vector(n, rng);
                    for (int z = 0; z < zeros && z < n; ++z)
                        b[(z * 7) % n] = 0.0;
                    std::vector<double> x = b;
                    std::vector<double> ref = b;
                    tovi::dgesl(f.data(), lda, n, ipvt.data(), x.data(), 0);
                    reference_dgesl(g, lda, n, ref_ipvt, ref);
                    for (int i = 0; i < n; ++i)
                        EXPECT_TRUE(same_bits(x[i], ref[i]))
                            << "x(" << i + 1 << ") = " << x[i] << ", reference " << ref[i]
                            << ", " << zeros << " zeros in b";
                }
            }
        }
    }
}

// A zero y_k skips its column in the forward solve, and a zero x_k in the
// back solve: adding 0 times the column instead would carry a NaN entry of
// the factors into the solution.
TEST(LuExact, AZeroComponentSkipsItsColumnOfTheFactors)
{
    for (int n : {3, 15, 23}) {
        SCOPED_TRACE("n " + std::to_string(n));
        // Factors as dgefa leaves them for the identity (no exchanges),
        // with NaN below the diagonal of column 1 and above it in column n.
        std::vector<double> f(n * n, 0.0);
        std::vector<int> ipvt(n);
        for (int k = 1; k <= n; ++k) {
            f[(k - 1) * (n + 1)] = 1.0;
            ipvt[k - 1] = k;
        }
        for (int i = 2; i <= n; ++i)
            f[i - 1] = nan;
        for (int i = 1; i <= n - 1; ++i)
            f[(i - 1) + (n - 1) * n] = nan;
        std::vector<double> b(n, 1.0);
        b[0] = 0.0;
        b[n - 1] = 0.0;
        std::vector<double> x = b;
        tovi::dgesl(f.data(), n, n, ipvt.data(), x.data(), 0);
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(same_bits(x[i], b[i])) << "x(" << i + 1 << ") = " << x[i];
    }
}

TEST(LuRandom, BandSystemsSolveToRoundoffAndPivotLikeDense)
{
    std::mt19937 rng(977);
    for (int n = 1; n <= 20; ++n) {
        const std::vector<std::pair<int, int>> widths{
            {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 1}, {1, 3}, {3, 2}, {n - 1, 0}, {0, n - 1}, {n - 1, n - 1}, {n - 2, n - 1}, {n - 1, n - 2}};
        for (const auto& [ml, mu] : widths) {
            if (ml < 0 || mu < 0 || ml >= n || mu >= n)
                continue;
            const int min_lda = 2 * ml + mu + 1;
            for (int lda : {min_lda, min_lda + 2}) {
                SCOPED_TRACE("n " + std::to_string(n) + ", ml " + std::to_string(ml) +
                             ", mu " + std::to_string(mu) + ", lda " + std::to_string(lda));
                const Matrix a = random_band(n, ml, mu, rng);

                // NaN in the fill-in rows, the unused corners and the padding:
                // the factorisation clears what it needs and reads nothing else.
                std::vector<double> abd = band_storage(a, ml, mu, lda, nan);
                std::vector<int> ipvt(n);
                ASSERT_EQ(tovi::dgbfa(abd.data(), lda, n, ml, mu, ipvt.data()), 0);

                // The band factorisation performs the dense elimination
                // restricted to the entries that can be non-zero, so it must
                // choose the same pivot rows.
                std::vector<double> f = dense_storage(a, n, 0.0);
                std::vector<int> dense_ipvt(n);
                ASSERT_EQ(tovi::dgefa(f.data(), n, n, dense_ipvt.data()), 0);
                EXPECT_EQ(ipvt, dense_ipvt);

                for (int job : {0, 1}) {
                    const std::vector<double> b = random_vector(n, rng);
                    std::vector<double> x = b;
                    tovi::dgbsl(abd.data(), lda, n, ml, mu, ipvt.data(), x.data(), job);
                    EXPECT_LE(relative_residual(a, x, b, job != 0), residual_bound(n))
                        << "job " << job;
                }
            }
        }
    }
}

}  // namespace
