// The structured Newton solve of the LNA system against the dense one: the
// full Jacobian is assembled here from its definition (the V block column by
// column as the Lyapunov operator applied to unit symmetric matrices), P =
// I - gamma * Jacobian factored by the solver's own dense LU, and both
// solutions compared on random LNA Jacobians.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "lna/feedback_lyapunov.h"
#include "lna/lna.h"
#include "lna/lna_newton.h"
#include "solver/solver.h"

// A three-species network with a second-order reaction, as the R tests
// compile it: its LNA derivative is what the block structure is read from.
#include "../testthat/models/feedback_chain.c"

namespace {

using Matrix = std::vector<double>;  // by columns

double& at(Matrix& a, int ld, int i, int j) { return a[static_cast<std::size_t>(i + j * ld)]; }

const double eps = std::numeric_limits<double>::epsilon();

// The blocks of one LNA Jacobian.
struct Blocks {
    int n;
    Matrix j;    // n x n
    Matrix d_v;  // n(n+1)/2 x n
    Matrix d_m;  // n x n
};

// J with normal entries around a shift of the diagonal (shift < 0: decaying
// species, as in a stable network; random non-symmetric J has complex
// eigenvalue pairs, so the Schur form has 2 x 2 blocks), and normal coupling
// blocks.
Blocks random_blocks(int n, double shift, unsigned seed)
{
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int nv = n * (n + 1) / 2;
    Blocks b{n, Matrix(n * n), Matrix(nv * n), Matrix(n * n)};
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r)
            at(b.j, n, r, c) = normal(engine) / std::sqrt(n) + (r == c ? shift : 0.0);
    for (double& v : b.d_v) v = normal(engine);
    for (double& v : b.d_m) v = normal(engine);
    return b;
}

// The full Jacobian in the order of the state vector.
Matrix full_jacobian(const Blocks& b)
{
    const int n = b.n;
    const int neq = tovi::lna_neq(n);
    const int nv = n * (n + 1) / 2;
    const int m0 = tovi::lna_mean_index(neq, n);
    Matrix full(static_cast<std::size_t>(neq) * neq, 0.0);
    Matrix j = b.j;
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < n; ++r) {
            at(full, neq, r, c) = at(j, n, r, c);            // phi' by phi
            at(full, neq, m0 + r, m0 + c) = at(j, n, r, c);  // m' by m
            at(full, neq, m0 + r, c) = b.d_m[r + c * n];     // m' by phi
        }
        for (int r = 0; r < nv; ++r)
            at(full, neq, n + r, c) = b.d_v[r + c * nv];  // V' by phi
    }
    // V' by V: the triangle entry (k, l) stands for V(k, l) and V(l, k).
    for (int k = 0; k < n; ++k) {
        for (int l = k; l < n; ++l) {
            Matrix e(n * n, 0.0);
            at(e, n, k, l) = 1.0;
            at(e, n, l, k) = 1.0;
            const int column = tovi::lna_cov_index(n, k, l);
            for (int r = 0; r < n; ++r)
                for (int s = r; s < n; ++s) {
                    double value = 0.0;  // (J E + E J')(r, s)
                    for (int q = 0; q < n; ++q)
                        value += at(j, n, r, q) * at(e, n, q, s) + at(e, n, r, q) * at(j, n, s, q);
                    at(full, neq, tovi::lna_cov_index(n, r, s), column) = value;
                }
        }
    }
    return full;
}

Matrix newton_matrix(const Matrix& jacobian, int neq, double gamma)
{
    Matrix p(jacobian.size());
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = -gamma * jacobian[k];
    for (int i = 0; i < neq; ++i) at(p, neq, i, i) += 1.0;
    return p;
}

double max_abs(const std::vector<double>& v)
{
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// |P x - b| / (|P| |x| + |b|), infinity norms, in units of eps.
double backward_error(const Matrix& p, int neq, const std::vector<double>& x,
                      const std::vector<double>& b)
{
    double residual = 0.0;
    double p_norm = 0.0;
    for (int i = 0; i < neq; ++i) {
        double sum = -b[i];
        double row = 0.0;
        for (int c = 0; c < neq; ++c) {
            sum += p[i + static_cast<std::size_t>(c) * neq] * x[c];
            row += std::fabs(p[i + static_cast<std::size_t>(c) * neq]);
        }
        residual = std::max(residual, std::fabs(sum));
        p_norm = std::max(p_norm, row);
    }
    return residual / ((p_norm * max_abs(x) + max_abs(b)) * eps);
}

// Factors newton at the blocks and compares its solves of several right
// sides with those of the dense LU of P: backward error and difference.
void expect_dense_solutions(tovi::LnaNewton& newton, const Blocks& blocks, double gamma,
                            unsigned seed)
{
    const int neq = tovi::lna_neq(blocks.n);
    const Matrix p = newton_matrix(full_jacobian(blocks), neq, gamma);
    Matrix lu = p;
    std::vector<int> pivots(neq);
    ASSERT_EQ(tovi::dgefa(lu.data(), neq, neq, pivots.data()), 0);
    ASSERT_TRUE(newton.factor(gamma, blocks.j.data(), blocks.d_v.data(), blocks.d_m.data()));
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int rhs = 0; rhs < 3; ++rhs) {
        std::vector<double> b(neq);
        for (double& v : b) v = normal(engine);
        std::vector<double> dense = b;
        tovi::dgesl(lu.data(), neq, neq, pivots.data(), dense.data(), 0);
        std::vector<double> structured = b;
        newton.solve(structured.data());
        EXPECT_LT(backward_error(p, neq, structured, b), 20.0 * neq);
        double difference = 0.0;
        for (int i = 0; i < neq; ++i)
            difference = std::max(difference, std::fabs(structured[i] - dense[i]));
        EXPECT_LT(difference, 1e-11 * max_abs(dense));
    }
}

struct Case {
    int n;
    double shift;
    double gamma;
};

TEST(LnaNewton, EqualsTheDenseSolveOnRandomJacobians)
{
    // Sizes from one species up, non-stiff to stiff gamma*|J|.
    const Case cases[] = {{1, -1.0, 0.1}, {2, -0.5, 0.3}, {3, -1.0, 2.0}, {4, 0.0, 0.05}, {5, -2.0, 10.0}, {8, -1.0, 0.7}, {12, -3.0, 50.0}, {16, -0.5, 1.0}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        for (int draw = 0; draw < 3; ++draw, ++seed) {
            SCOPED_TRACE(testing::Message() << "n " << c.n << " gamma " << c.gamma << " seed "
                                            << seed);
            const Blocks blocks = random_blocks(c.n, c.shift, seed);
            tovi::LnaNewton newton(c.n);
            ASSERT_EQ(newton.equations(), tovi::lna_neq(c.n));
            expect_dense_solutions(newton, blocks, c.gamma, 1000 + seed);
        }
    }
}

TEST(LnaNewton, BlocksOfARealLnaDerivative)
{
    // The full Jacobian of the network's LNA derivative by central
    // differences (exact up to rounding: the derivative is quadratic in the
    // state) has the block structure LnaNewton assumes, with the V block the
    // Lyapunov operator of its own phi block on the stored triangle.
    const int n = 3;
    int neq = tovi::lna_neq(n);
    const int nv = n * (n + 1) / 2;
    const int m0 = tovi::lna_mean_index(neq, n);
    double par[5] = {2.0, 0.7, 1.3, 0.4, 0.9};
    std::vector<double> y = {1.2, 0.8, 1.9, 0.5, -0.1, 0.2, 0.7, 0.05, 0.9, 0.3, -0.2, 0.1};
    Matrix numeric(static_cast<std::size_t>(neq) * neq);
    std::vector<double> up(neq), down(neq);
    double t = 0.0;
    for (int c = 0; c < neq; ++c) {
        const double h = 1e-3;
        std::vector<double> yp = y, ym = y;
        yp[c] += h;
        ym[c] -= h;
        feedback_chain(&neq, &t, yp.data(), up.data(), par);
        feedback_chain(&neq, &t, ym.data(), down.data(), par);
        for (int r = 0; r < neq; ++r) at(numeric, neq, r, c) = (up[r] - down[r]) / (2 * h);
    }

    Blocks blocks{n, Matrix(n * n), Matrix(nv * n), Matrix(n * n)};
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < n; ++r) {
            at(blocks.j, n, r, c) = at(numeric, neq, r, c);
            at(blocks.d_m, n, r, c) = at(numeric, neq, m0 + r, c);
        }
        for (int r = 0; r < nv; ++r) at(blocks.d_v, nv, r, c) = at(numeric, neq, n + r, c);
    }
    const Matrix structured = full_jacobian(blocks);
    for (int c = 0; c < neq; ++c)
        for (int r = 0; r < neq; ++r)
            EXPECT_NEAR(at(numeric, neq, r, c), structured[r + static_cast<std::size_t>(c) * neq],
                        1e-9)
                << "row " << r << ", column " << c;

    // And the structured solve with those blocks is the dense one.
    const double gamma = 0.6;
    const Matrix p = newton_matrix(numeric, neq, gamma);
    Matrix lu = p;
    std::vector<int> pivots(neq);
    ASSERT_EQ(tovi::dgefa(lu.data(), neq, neq, pivots.data()), 0);
    tovi::LnaNewton newton(n);
    ASSERT_TRUE(newton.factor(gamma, blocks.j.data(), blocks.d_v.data(), blocks.d_m.data()));
    std::vector<double> x(neq), dense(neq);
    for (int i = 0; i < neq; ++i) x[i] = dense[i] = std::cos(1.0 + i);
    tovi::dgesl(lu.data(), neq, neq, pivots.data(), dense.data(), 0);
    newton.solve(x.data());
    for (int i = 0; i < neq; ++i) EXPECT_NEAR(x[i], dense[i], 1e-13 * max_abs(dense)) << i;
}

TEST(LnaNewton, KeepsItsOwnCopyOfTheBlocks)
{
    const Blocks blocks = random_blocks(4, -1.0, 77);
    tovi::LnaNewton newton(4);
    Blocks scratch = blocks;
    ASSERT_TRUE(newton.factor(0.4, scratch.j.data(), scratch.d_v.data(), scratch.d_m.data()));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Matrix* m : {&scratch.j, &scratch.d_v, &scratch.d_m})
        std::fill(m->begin(), m->end(), nan);

    std::vector<double> x(tovi::lna_neq(4), 1.0);
    newton.solve(x.data());
    tovi::LnaNewton fresh(4);
    ASSERT_TRUE(fresh.factor(0.4, blocks.j.data(), blocks.d_v.data(), blocks.d_m.data()));
    std::vector<double> y(x.size(), 1.0);
    fresh.solve(y.data());
    EXPECT_EQ(x, y);
}

TEST(LnaNewton, OneSchurFormOfJServesEveryGamma)
{
    // One Newton object factored again and again, as the step core does:
    // the same J at new gammas takes the Schur form of J from before, and a
    // new J must not. Each factor is checked against the dense matrix of
    // its own J and gamma.
    using Method = tovi::LnaNewton::CovarianceSolve;
    const Blocks first = random_blocks(7, -1.0, 21);
    const Blocks second = random_blocks(7, -0.5, 22);
    tovi::LnaNewton newton(7, Method::schur);
    unsigned seed = 300;
    for (const double gamma : {0.3, 2.0, 0.3})
        expect_dense_solutions(newton, first, gamma, ++seed);
    expect_dense_solutions(newton, second, 2.0, ++seed);
    expect_dense_solutions(newton, first, 2.0, ++seed);
    EXPECT_FALSE(newton.ordered());
}

TEST(LnaNewton, SingularBlocksAreRefused)
{
    // J = diag(lambda_1, lambda_2), gamma = 1. lambda_1 = 1 makes I - gamma J
    // singular; lambda = (0.25, 0.75) leaves it regular but gives I/2 - J
    // the eigenvalues 0.25 and -0.25, whose sum is an eigenvalue of the
    // Lyapunov operator: the V block is singular.
    struct Singular {
        double lambda1;
        double lambda2;
    };
    using Method = tovi::LnaNewton::CovarianceSolve;
    for (const Method method : {Method::cheaper, Method::schur}) {
        for (const Singular s : {Singular{1.0, -1.0}, Singular{0.25, 0.75}}) {
            SCOPED_TRACE(testing::Message() << s.lambda1 << (method == Method::schur ? " schur" : ""));
            const Matrix j = {s.lambda1, 0.0, 0.0, s.lambda2};
            const Matrix d_v(3 * 2, 0.5);
            const Matrix d_m(2 * 2, 0.5);
            tovi::LnaNewton newton(2, method);
            EXPECT_FALSE(newton.factor(1.0, j.data(), d_v.data(), d_m.data()));
            // The same J shifted by -1 (both factors regular) is accepted.
            const Matrix shifted = {s.lambda1 - 1.0, 0.0, 0.0, s.lambda2 - 1.0};
            EXPECT_TRUE(newton.factor(1.0, shifted.data(), d_v.data(), d_m.data()));
            EXPECT_EQ(newton.ordered(), method == Method::cheaper);
        }
    }
}

// ---- Sparse J: the covariance block solved in the order of the species ----------------

struct Influence {
    int from;
    int to;
    double rate;
};

// Blocks whose J has the given off-diagonal influences (J(to, from) = rate)
// and a decaying diagonal of about -decay, the species labelled by a random
// permutation, so that the order has to be found; dense random couplings.
// With conversions, a positive influence is a conversion of from into to,
// and from loses at the same rate, as in a network of conversions;
// otherwise from acts as a catalyst and keeps what it makes.
Blocks sparse_blocks(int n, const std::vector<Influence>& influences, double decay, unsigned seed,
                     bool conversions = true)
{
    std::mt19937 engine(seed);
    std::vector<int> label(n);
    for (int i = 0; i < n; ++i) label[i] = i;
    std::shuffle(label.begin(), label.end(), engine);
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    std::normal_distribution<double> normal(0.0, 1.0);
    Blocks b = random_blocks(n, 0.0, seed + 1);
    std::fill(b.j.begin(), b.j.end(), 0.0);
    for (int i = 0; i < n; ++i) at(b.j, n, i, i) = -decay * spread(engine);
    for (const Influence& e : influences) {
        at(b.j, n, label[e.to], label[e.from]) += e.rate;
        if (conversions && e.rate > 0.0) at(b.j, n, label[e.from], label[e.from]) -= e.rate;
    }
    return b;
}

// Factors with the method and compares three solves with the dense one;
// returns whether the ordered solve was taken.
bool solves_as_the_dense_matrix(const Blocks& blocks, double gamma,
                                tovi::LnaNewton::CovarianceSolve method)
{
    tovi::LnaNewton newton(blocks.n, method);
    expect_dense_solutions(newton, blocks, gamma, 99);
    return newton.ordered();
}

std::vector<Influence> chain(int n, double fast, double slow)
{
    std::vector<Influence> edges;
    for (int i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1, i % 2 == 0 ? fast : slow});
    return edges;
}

TEST(LnaNewton, SparseJacobiansAreSolvedInTheOrderOfTheirInfluences)
{
    using Method = tovi::LnaNewton::CovarianceSolve;
    struct SparseCase {
        const char* name;
        int n;
        std::vector<Influence> influences;
        double decay;
        double gamma;
        int feedback;  // species the order must set apart
    };
    std::vector<Influence> cascade = chain(12, 3.0, 0.5);
    cascade.push_back({0, 4, 0.7});
    cascade.push_back({2, 9, -0.4});
    // The stiff chain of the benchmarks: fast and slow conversions, and the
    // last species acting back on the first.
    std::vector<Influence> ring = chain(16, 1000.0, 0.5);
    ring.push_back({15, 0, -0.025});
    std::vector<Influence> loops = chain(10, 2.0, 1.0);
    loops.push_back({9, 0, 0.3});
    loops.push_back({4, 2, -0.8});
    loops.push_back({7, 5, 0.6});
    const SparseCase cases[] = {{"cascade", 12, cascade, 1.0, 0.8, 0},
                                {"stiff ring", 16, ring, 0.6, 0.05, 1},
                                {"stiff ring, large gamma", 16, ring, 0.6, 3.0, 1},
                                {"three loops", 10, loops, 1.0, 0.4, 2}};
    unsigned seed = 40;
    for (const SparseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Blocks blocks = sparse_blocks(c.n, c.influences, c.decay, ++seed);
        tovi::FeedbackLyapunov lyapunov(c.n);
        EXPECT_EQ(lyapunov.order(blocks.j.data()), c.feedback);
        EXPECT_TRUE(solves_as_the_dense_matrix(blocks, c.gamma, Method::cheaper));
        EXPECT_FALSE(solves_as_the_dense_matrix(blocks, c.gamma, Method::schur));
    }
    // A dense J is left to the Schur form.
    EXPECT_FALSE(solves_as_the_dense_matrix(random_blocks(8, -1.0, 3), 0.5, Method::cheaper));
}

TEST(LnaNewton, OneRecordFollowsJacobiansOfChangingPatterns)
{
    // The ordered solve keeps its order while the pattern of J stays, and
    // its work matrices from one factor to the next: one record factors in
    // turn J of other patterns, other numbers of feedback species (two, one,
    // none) and other widths of the rows of T, and J of the same pattern
    // with other values, and must solve each as the dense matrix does.
    using Method = tovi::LnaNewton::CovarianceSolve;
    const int n = 14;
    std::vector<Influence> ring = chain(n, 1000.0, 0.5);
    ring.push_back({n - 1, 0, -0.025});
    std::vector<Influence> loops = chain(n, 2.0, 1.0);
    loops.push_back({n - 1, 0, 0.3});
    loops.push_back({7, 3, -0.8});
    loops.push_back({0, 9, 0.4});
    loops.push_back({2, 9, 0.6});
    loops.push_back({5, 9, -0.2});
    std::vector<Influence> cascade = chain(n, 3.0, 0.5);
    cascade.push_back({0, 4, 0.7});
    const Blocks sequence[] = {sparse_blocks(n, ring, 0.6, 71), sparse_blocks(n, loops, 1.0, 72),
                               sparse_blocks(n, ring, 0.6, 73), sparse_blocks(n, ring, 0.9, 73),
                               sparse_blocks(n, cascade, 1.0, 74), sparse_blocks(n, loops, 1.0, 72)};
    tovi::LnaNewton newton(n, Method::ordered);
    unsigned seed = 300;
    for (const Blocks& blocks : sequence) {
        SCOPED_TRACE(testing::Message() << "factor " << seed - 299);
        expect_dense_solutions(newton, blocks, 0.3, ++seed);
        EXPECT_TRUE(newton.ordered());
    }
}

TEST(LnaNewton, AnOrderedSolveThatWouldLoseItsDigitsIsLeftToTheSchurForm)
{
    // A ring of catalysts: each species makes the next at a rate 100 times
    // its own decay and keeps what it makes. Along the ring the triangular
    // solutions grow by about 100 a species, and the capacitance system
    // would cancel them to nothing; the trial solve sees it.
    std::vector<Influence> ring = chain(12, 50.0, 50.0);
    ring.push_back({11, 0, 0.2});
    const Blocks blocks = sparse_blocks(12, ring, 0.5, 7, false);
    const double gamma = 2.0;
    tovi::LnaNewton newton(12);
    ASSERT_TRUE(newton.factor(gamma, blocks.j.data(), blocks.d_v.data(), blocks.d_m.data()));
    EXPECT_FALSE(newton.ordered());

    const int neq = tovi::lna_neq(12);
    const Matrix p = newton_matrix(full_jacobian(blocks), neq, gamma);
    std::vector<double> b(neq);
    for (int i = 0; i < neq; ++i) b[i] = std::sin(1.0 + i);
    std::vector<double> x = b;
    newton.solve(x.data());
    EXPECT_LT(backward_error(p, neq, x, b), 20.0 * neq);
}

}  // namespace

// ---- Structured solves on the shapes of J a network has -----------------------------

namespace {

// Shapes of J: influences from earlier species to later ones only
// (triangular); small groups of one to three species acting on one another
// (reversible reactions, small cycles) with influences from earlier groups
// to later ones (block triangular); neighbours acting on each other both
// ways (a reversible chain: banded); a chain of fast and slow conversions
// whose last species acts back on the first (the stiff ring of the
// benchmarks); every species on every other (dense).
enum class Shape {
    triangular,
    block_triangular,
    banded,
    ring,
    dense
};

// J of the shape with the species labelled by a random permutation, so that
// the order has to be found; each influence is a conversion (the source
// loses what the target gains) on a decaying diagonal, so that J is stable
// and the Lyapunov operator well conditioned. Dense random couplings.
Blocks shaped_blocks(Shape shape, int n, unsigned seed)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> rate(0.2, 1.5);
    std::uniform_int_distribution<int> group_size(1, 3);
    std::vector<Influence> influences;
    switch (shape) {
    case Shape::triangular:
        for (int to = 1; to < n; ++to)
            for (int from = 0; from < to; ++from)
                if (from + 1 == to || (from * 7 + to * 3) % 5 == 0)
                    influences.push_back({from, to, rate(engine)});
        break;
    case Shape::block_triangular:
        for (int first = 0; first < n;) {
            const int end = std::min(n, first + group_size(engine));
            for (int a = first; a < end; ++a)
                for (int b = first; b < end; ++b)
                    if (a != b) influences.push_back({a, b, rate(engine)});
            if (end < n) influences.push_back({first, end, rate(engine)});
            if (first > 0) influences.push_back({first - 1, end - 1, rate(engine)});
            first = end;
        }
        break;
    case Shape::banded:
        for (int i = 0; i + 1 < n; ++i) {
            influences.push_back({i, i + 1, rate(engine)});
            influences.push_back({i + 1, i, rate(engine)});
        }
        break;
    case Shape::ring:
        influences = chain(n, 1000.0, 0.5);
        influences.push_back({n - 1, 0, -0.025});
        break;
    case Shape::dense:
        for (int from = 0; from < n; ++from)
            for (int to = 0; to < n; ++to)
                if (from != to) influences.push_back({from, to, rate(engine) / n});
        break;
    }
    return sparse_blocks(n, influences, 1.0, seed);
}

}  // namespace

TEST(LnaNewton, StructuredSolvesEqualTheDenseSolveOnEveryShapeOfJ)
{
    // Each shape by each method of the covariance block, against the LU of
    // the dense Newton matrix: backward error at rounding level and the
    // same solution. The ordered solve must be taken wherever it is asked
    // for and stable (every shape but the dense one), and the cheaper method
    // must take it on triangular J and on the ring. Sizes that are not
    // multiples of the ordered solve's groups of rows (8) or of its
    // capacitance columns (4) reach the ends of both.
    using Method = tovi::LnaNewton::CovarianceSolve;
    struct ShapeCase {
        const char* name;
        Shape shape;
        int n;
        double gamma;
        bool cheaper_orders;  // the cheaper method takes the ordered solve
    };
    const ShapeCase cases[] = {
        {"triangular", Shape::triangular, 1, 0.5, true},
        {"triangular", Shape::triangular, 5, 2.0, true},
        {"triangular", Shape::triangular, 19, 0.3, true},
        {"block triangular", Shape::block_triangular, 9, 0.8, false},
        {"block triangular", Shape::block_triangular, 22, 0.2, false},
        {"banded", Shape::banded, 7, 1.5, false},
        {"banded", Shape::banded, 17, 0.4, false},
        {"stiff ring", Shape::ring, 13, 0.05, true},
        {"stiff ring", Shape::ring, 33, 3.0, true},
        {"dense", Shape::dense, 6, 0.7, false},
        {"dense", Shape::dense, 12, 2.0, false},
    };
    unsigned seed = 500;
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", n " << c.n << ", gamma " << c.gamma);
        const Blocks blocks = shaped_blocks(c.shape, c.n, ++seed);
        if (c.shape == Shape::triangular) {
            tovi::FeedbackLyapunov lyapunov(c.n);
            EXPECT_EQ(lyapunov.order(blocks.j.data()), 0);
        }
        EXPECT_FALSE(solves_as_the_dense_matrix(blocks, c.gamma, Method::schur));
        const bool ordered = solves_as_the_dense_matrix(blocks, c.gamma, Method::ordered);
        if (c.shape != Shape::dense) {
            EXPECT_TRUE(ordered);
        }
        const bool cheaper = solves_as_the_dense_matrix(blocks, c.gamma, Method::cheaper);
        if (c.cheaper_orders) {
            EXPECT_TRUE(cheaper);
        }
    }
}

TEST(LnaNewton, CouplingBlocksWithFewNonZeros)
{
    // The coupling blocks of a network are mostly zeros, passed over in
    // runs of 16: each column here has one non-zero alone in each of its
    // first two runs, at another place in each column, one in the last row
    // and a zero of negative sign; the last column is all zeros. The solve
    // must use every non-zero and clear_couplings clear every one.
    const int n = 9;
    const int nv = n * (n + 1) / 2;
    Blocks blocks = shaped_blocks(Shape::ring, n, 81);
    std::fill(blocks.d_v.begin(), blocks.d_v.end(), 0.0);
    std::fill(blocks.d_m.begin(), blocks.d_m.end(), -0.0);
    for (int c = 0; c + 1 < n; ++c) {
        const int rows[] = {(5 * c + 3) % 16, 16 + (7 * c + 15) % 16, nv - 1};
        for (int r : rows)
            blocks.d_v[r + c * nv] = std::sin(1.0 + r + 3 * c);
        blocks.d_v[32 + c + c * nv] = -0.0;
        blocks.d_m[c + 1 + c * n] = 0.5 + c;
    }
    tovi::LnaNewton newton(n);
    expect_dense_solutions(newton, blocks, 0.4, 82);
    Matrix d_v = blocks.d_v;
    Matrix d_m = blocks.d_m;
    newton.clear_couplings(d_v.data(), d_m.data());
    EXPECT_EQ(max_abs(d_v), 0.0);
    EXPECT_EQ(max_abs(d_m), 0.0);
}
