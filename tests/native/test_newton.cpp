// The Newton matrix P = I - h*coef0*J and its solve, for the four Jacobian
// kinds: 1 full from jacfn, 2 full by difference quotients, 4 band from
// jacfn, 5 band by difference quotients.
//
// Every expectation is formed here from the problem itself: P from the
// analytic Jacobian (kinds 1, 4) or from difference quotients taken by the
// test with the documented increments (kinds 2, 5), and checked against the
// factors by multiplying back, never by reading the code's own matrix.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solver/solver.h"
#include "solver_binding.h"
#include "support/error.h"

namespace {

using tovi::test::solver_ls;
using tovi::test::solver_lsa;

using Matrix = std::vector<double>;  // dense, by columns

double& at(Matrix& a, int n, int i, int j) { return a[static_cast<std::size_t>(i + j * n)]; }
double at(const Matrix& a, int n, int i, int j)
{
    return a[static_cast<std::size_t>(i + j * n)];
}

bool in_band(int i, int j, int ml, int mu) { return i - j <= ml && j - i <= mu; }

// ---- Test problems -----------------------------------------------------------

struct Problem {
    std::string name;
    int n;
    int ml;  // half-bandwidths of the Jacobian (n - 1 for a full one)
    int mu;
    void (*eval)(const Problem&, const double* y, double* f);
    void (*jacobian)(const Problem&, const double* y, Matrix& j);
    std::vector<double> y;    // the predicted point
    std::vector<double> ewt;  // reciprocal weights, powers of two so 1/ewt is exact
    Matrix a;                 // linear problems: f = a*(y - shift)
    std::vector<double> shift;
};

void linear_eval(const Problem& p, const double* y, double* f)
{
    for (int i = 0; i < p.n; ++i) {
        double s = 0.0;
        for (int j = 0; j < p.n; ++j) s += at(p.a, p.n, i, j) * (y[j] - p.shift[j]);
        f[i] = s;
    }
}

void linear_jacobian(const Problem& p, const double*, Matrix& j) { j = p.a; }

// Dense and nonlinear: every entry of J depends on y.
void dense_eval(const Problem&, const double* y, double* f)
{
    f[0] = -y[0] * y[0] + y[1] * y[2];
    f[1] = std::sin(y[0]) - 2.0 * y[1] + y[2] * y[2] * y[2] / 3.0;
    f[2] = std::exp(-y[0]) * y[1] - y[2] * y[0];
}

void dense_jacobian(const Problem& p, const double* y, Matrix& j)
{
    j.assign(static_cast<std::size_t>(p.n * p.n), 0.0);
    at(j, 3, 0, 0) = -2.0 * y[0];
    at(j, 3, 0, 1) = y[2];
    at(j, 3, 0, 2) = y[1];
    at(j, 3, 1, 0) = std::cos(y[0]);
    at(j, 3, 1, 1) = -2.0;
    at(j, 3, 1, 2) = y[2] * y[2];
    at(j, 3, 2, 0) = -std::exp(-y[0]) * y[1] - y[2];
    at(j, 3, 2, 1) = std::exp(-y[0]);
    at(j, 3, 2, 2) = -y[0];
}

// Tridiagonal and nonlinear: f_i = -y_i^3 + y_(i-1)^2/2 + sin(y_(i+1)).
void tridiag_eval(const Problem& p, const double* y, double* f)
{
    for (int i = 0; i < p.n; ++i) {
        double s = -y[i] * y[i] * y[i];
        if (i > 0) s += 0.5 * y[i - 1] * y[i - 1];
        if (i + 1 < p.n) s += std::sin(y[i + 1]);
        f[i] = s;
    }
}

void tridiag_jacobian(const Problem& p, const double* y, Matrix& j)
{
    j.assign(static_cast<std::size_t>(p.n * p.n), 0.0);
    for (int i = 0; i < p.n; ++i) {
        at(j, p.n, i, i) = -3.0 * y[i] * y[i];
        if (i > 0) at(j, p.n, i, i - 1) = y[i - 1];
        if (i + 1 < p.n) at(j, p.n, i, i + 1) = std::cos(y[i + 1]);
    }
}

std::vector<double> sample_point(int n)
{
    std::vector<double> y(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) y[i] = (i % 2 == 0 ? 1.0 : -1.0) * (0.5 + 0.13 * i);
    return y;
}

std::vector<double> sample_weights(int n)
{
    static const double cycle[] = {1.0, 2.0, 0.5, 4.0, 0.25};
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) w[i] = cycle[i % 5];
    return w;
}

// A linear problem whose matrix has the given band and no zero inside it.
Problem linear_problem(const std::string& name, int n, int ml, int mu)
{
    Problem p{name, n, ml, mu, linear_eval, linear_jacobian, sample_point(n), sample_weights(n),
              Matrix(static_cast<std::size_t>(n * n), 0.0),
              std::vector<double>(static_cast<std::size_t>(n), 0.0)};
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            if (in_band(i, j, ml, mu))
                at(p.a, n, i, j) = i == j ? -(2.0 + 0.5 * i) : 0.3 * (i + 1) - 0.45 * (j + 1) + 0.1;
    return p;
}

Problem nonlinear_problem(const std::string& name, int n, int ml, int mu,
                          void (*eval)(const Problem&, const double*, double*),
                          void (*jacobian)(const Problem&, const double*, Matrix&))
{
    return Problem{name, n, ml, mu, eval, jacobian, sample_point(n), sample_weights(n), {}, {}};
}

// ---- What the callbacks see ----------------------------------------------------

struct CallLog {
    const Problem* problem = nullptr;
    int kind = 0;
    std::vector<std::vector<double>> rhs_y;  // the y of every rhs call
    std::vector<double> rhs_t;
    int jac_calls = 0;
    double jac_t = 0.0;
    int jac_ml = -1, jac_mu = -1, jac_ld = -1;
    const double* jac_pd = nullptr;
    const double* area = nullptr;  // the whole matrix area, checked when jacfn runs
    int area_len = 0;
    bool area_zero = false;
};

CallLog g_log;

extern "C" void test_rhs(int* neq, double* t, double* y, double* ydot, double*)
{
    g_log.rhs_y.emplace_back(y, y + *neq);
    g_log.rhs_t.push_back(*t);
    g_log.problem->eval(*g_log.problem, y, ydot);
}

// Stores only the nonzero entries, as a user's jacfn may.
extern "C" void test_jac(int* neq, double* t, double* y, int* ml, int* mu, double* pd, int* ld)
{
    ++g_log.jac_calls;
    g_log.jac_t = *t;
    g_log.jac_ml = *ml;
    g_log.jac_mu = *mu;
    g_log.jac_ld = *ld;
    g_log.jac_pd = pd;
    g_log.area_zero =
        std::all_of(g_log.area, g_log.area + g_log.area_len, [](double v) { return v == 0.0; });
    const Problem& p = *g_log.problem;
    const int n = *neq;
    Matrix j;
    p.jacobian(p, y, j);
    const bool band = g_log.kind == 4;
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) {
            const double v = at(j, n, r, c);
            if (v == 0.0) continue;
            if (band)
                pd[(r - c + *mu) + c * *ld] = v;
            else
                pd[r + c * *ld] = v;
        }
}

// ---- Fixture --------------------------------------------------------------------

constexpr double h_step = 0.3;
constexpr double l1 = 6.0 / 11.0;  // BDF order 3
constexpr double t_pred = 2.5;
const double eps = std::numeric_limits<double>::epsilon();
const double sigma = std::sqrt(eps);

// Everything prja reads, set up as the step core leaves it: y the prediction
// (also in history column 1), fsave = f(y), the state fields filled in.
struct NewtonSetup {
    const Problem& p;
    int kind;
    int nyh;
    int ld;  // rows of the stored matrix
    std::vector<double> y, yh, ewt, fsave, scratch, wm;
    std::vector<int> iwm;

    NewtonSetup(const Problem& problem, int jt, double h = h_step, double coef0 = l1)
        : p(problem), kind(jt), nyh(problem.n + 2),
          ld(jt >= 4 ? 2 * problem.ml + problem.mu + 1 : problem.n), y(problem.y),
          yh(static_cast<std::size_t>(nyh * 3), 7.0), ewt(problem.ewt),
          fsave(static_cast<std::size_t>(problem.n)),
          scratch(static_cast<std::size_t>(problem.n)),
          wm(static_cast<std::size_t>(2 + ld * problem.n),
             std::numeric_limits<double>::quiet_NaN()),
          iwm(static_cast<std::size_t>(20 + problem.n), -1)
    {
        std::copy(y.begin(), y.end(), yh.begin());
        p.eval(p, y.data(), fsave.data());
        wm[0] = sigma;
        iwm[0] = jt >= 4 ? p.ml : 0;
        iwm[1] = jt >= 4 ? p.mu : 0;

        solver_ls().iteration = jt;
        solver_ls().h = h;
        solver_ls().coef0 = coef0;
        solver_ls().tcur = t_pred;
        solver_ls().unit_roundoff = eps;
        solver_ls().n_eq = p.n;
        solver_ls().njevals = 5;
        solver_ls().nfevals = 40;
        solver_ls().jac_current = 0;
        solver_ls().matrix_error = 1;
        solver_lsa().matrix_norm = -1.0;

        g_log = CallLog();
        g_log.problem = &p;
        g_log.kind = jt;
        g_log.area = wm.data() + 2;
        g_log.area_len = ld * p.n;
    }

    void prja()
    {
        int neq = p.n;
        tovi::prja(tovi::test::solver_state(), &neq, y.data(), yh.data(), &nyh, ewt.data(),
                   scratch.data(), fsave.data(), wm.data(), iwm.data(), test_rhs, test_jac,
                   nullptr);
    }

    std::vector<double> solve(std::vector<double> b)
    {
        tovi::solsy(tovi::test::solver_state(), wm.data(), iwm.data(), b.data(), nullptr);
        return b;
    }

    // Columns perturbed together in rhs call c of the difference quotients.
    bool perturbed_in_call(int j, int c) const
    {
        if (kind == 2) return j == c;
        return j % (p.ml + p.mu + 1) == c;
    }

    // The smallest increment relative to the weight, from the weighted norm of f.
    double r_min() const
    {
        double s = 0.0;
        for (int i = 0; i < p.n; ++i) s = std::max(s, std::fabs(fsave[i]) * ewt[i]);
        const double r = 1000.0 * std::fabs(solver_ls().h) * eps * p.n * s;
        return r == 0.0 ? 1.0 : r;
    }

    double increment(int j, double rmin) const
    {
        return std::max(sigma * std::fabs(p.y[j]), rmin / ewt[j]);
    }

    // Forward differences, one column at a time, with the documented increments.
    Matrix difference_jacobian() const
    {
        const int n = p.n;
        const double rmin = r_min();
        Matrix j(static_cast<std::size_t>(n * n), 0.0);
        std::vector<double> yp(p.y), fp(static_cast<std::size_t>(n));
        for (int c = 0; c < n; ++c) {
            const double r = increment(c, rmin);
            yp[c] = p.y[c] + r;
            p.eval(p, yp.data(), fp.data());
            yp[c] = p.y[c];
            for (int i = 0; i < n; ++i)
                if (kind == 2 || in_band(i, c, p.ml, p.mu)) at(j, n, i, c) = (fp[i] - fsave[i]) / r;
        }
        return j;
    }
};

Matrix newton_matrix(const Matrix& j, int n, double gamma)
{
    Matrix pm(j.size());
    for (int c = 0; c < n; ++c)
        for (int i = 0; i < n; ++i) at(pm, n, i, c) = (i == c ? 1.0 : 0.0) - gamma * at(j, n, i, c);
    return pm;
}

// max_i w_i * sum_j |J_ij| / w_j, straight from the definition.
double weighted_norm(const Matrix& j, int n, const std::vector<double>& w)
{
    double best = 0.0;
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int c = 0; c < n; ++c) s += std::fabs(at(j, n, i, c)) / w[c];
        best = std::max(best, w[i] * s);
    }
    return best;
}

// |P x - b|_inf relative to the size of the terms, in units of eps.
double residual_in_eps(const Matrix& pm, int n, const std::vector<double>& x,
                       const std::vector<double>& b)
{
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        double s = -b[i];
        double scale = std::fabs(b[i]);
        for (int c = 0; c < n; ++c) {
            s += at(pm, n, i, c) * x[c];
            scale += std::fabs(at(pm, n, i, c) * x[c]);
        }
        worst = std::max(worst, std::fabs(s) / (scale * eps));
    }
    return worst;
}

// ---- Newton matrix of every kind ---------------------------------------------------

struct Case {
    const Problem* problem;
    int kind;
    int rhs_calls;  // difference-quotient rhs calls expected
};

const Problem dense_linear = linear_problem("dense_linear", 4, 3, 3);
const Problem dense_nonlinear = nonlinear_problem("dense_nonlinear", 3, 2, 2, dense_eval,
                                                  dense_jacobian);
const Problem tridiag_linear = linear_problem("tridiag_linear", 10, 1, 1);
const Problem tridiag_nonlinear = nonlinear_problem("tridiag_nonlinear", 10, 1, 1,
                                                    tridiag_eval, tridiag_jacobian);
const Problem band_2_1 = linear_problem("band_ml2_mu1", 7, 2, 1);
const Problem band_wider_than_n = linear_problem("band_ml2_mu2_n3", 3, 2, 2);
const Problem diagonal = linear_problem("diagonal", 5, 0, 0);

class NewtonMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(NewtonMatrix, FactorsSolveNormAndCounters)
{
    const Case& c = GetParam();
    const Problem& p = *c.problem;
    const int n = p.n;
    NewtonSetup s(p, c.kind);
    const bool by_differences = c.kind == 2 || c.kind == 5;
    const Matrix j_expected = by_differences ? s.difference_jacobian() : [&] {
        Matrix j;
        p.jacobian(p, p.y.data(), j);
        return j;
    }();
    const double gamma = h_step * l1;

    s.prja();

    // Solves with P = I - gamma*J, multiplied back with the matrix formed here.
    const Matrix pm = newton_matrix(j_expected, n, gamma);
    std::vector<double> b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[i] = 1.0 + 0.37 * i - 0.05 * i * i;
    const std::vector<double> x = s.solve(b);
    EXPECT_LT(residual_in_eps(pm, n, x, b), 16.0);

    EXPECT_NEAR(solver_lsa().matrix_norm, weighted_norm(j_expected, n, p.ewt),
                1e-13 * weighted_norm(j_expected, n, p.ewt));

    if (by_differences) {
        // The quotients are forward differences of the true Jacobian.
        Matrix j_true;
        p.jacobian(p, p.y.data(), j_true);
        for (int col = 0; col < n; ++col)
            for (int i = 0; i < n; ++i)
                EXPECT_NEAR(at(j_expected, n, i, col), at(j_true, n, i, col), 1e-6)
                    << "J(" << i + 1 << ", " << col + 1 << ")";
    }

    EXPECT_EQ(solver_ls().njevals, 6);
    EXPECT_EQ(solver_ls().nfevals, 40 + c.rhs_calls);
    EXPECT_EQ(static_cast<int>(g_log.rhs_y.size()), c.rhs_calls);
    EXPECT_EQ(solver_ls().jac_current, 1);
    EXPECT_EQ(solver_ls().matrix_error, 0);
    EXPECT_EQ(g_log.jac_calls, by_differences ? 0 : 1);
    for (double t : g_log.rhs_t) EXPECT_EQ(t, t_pred);

    // y is the prediction again, bit for bit.
    for (int i = 0; i < n; ++i) EXPECT_EQ(s.y[i], p.y[i]) << "y(" << i + 1 << ")";

    if (by_differences) {
        // Each call sees exactly its group of columns moved by the documented increment.
        const double rmin = s.r_min();
        for (int call = 0; call < static_cast<int>(g_log.rhs_y.size()); ++call)
            for (int col = 0; col < n; ++col) {
                const double want =
                    s.perturbed_in_call(col, call) ? p.y[col] + s.increment(col, rmin) : p.y[col];
                EXPECT_EQ(g_log.rhs_y[call][col], want)
                    << "call " << call + 1 << ", y(" << col + 1 << ")";
            }
    } else {
        // jacfn gets a zeroed area and the view of its contract.
        EXPECT_TRUE(g_log.area_zero);
        EXPECT_EQ(g_log.jac_t, t_pred);
        const bool band = c.kind == 4;
        EXPECT_EQ(g_log.jac_ml, band ? p.ml : 0);
        EXPECT_EQ(g_log.jac_mu, band ? p.mu : 0);
        EXPECT_EQ(g_log.jac_ld, band ? 2 * p.ml + p.mu + 1 : n);
        EXPECT_EQ(g_log.jac_pd, s.wm.data() + 2 + (band ? p.ml : 0));
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.problem->name + "_kind" + std::to_string(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, NewtonMatrix,
    ::testing::Values(Case{&dense_linear, 1, 0}, Case{&dense_linear, 2, 4},
                      Case{&dense_nonlinear, 1, 0}, Case{&dense_nonlinear, 2, 3},
                      Case{&tridiag_nonlinear, 1, 0}, Case{&tridiag_nonlinear, 2, 10},
                      Case{&tridiag_linear, 4, 0}, Case{&tridiag_linear, 5, 3},
                      Case{&tridiag_nonlinear, 4, 0}, Case{&tridiag_nonlinear, 5, 3},
                      Case{&band_2_1, 4, 0}, Case{&band_2_1, 5, 4},
                      Case{&band_wider_than_n, 4, 0}, Case{&band_wider_than_n, 5, 3},
                      Case{&diagonal, 4, 0}, Case{&diagonal, 5, 1}),
    case_name);

// ---- Difference-quotient increments --------------------------------------------------

// A steady state (f = 0) gives no scale for the increments, so the weight
// itself is the floor: increment_j = max(sigma*|y_j|, weight_j). The point
// mixes components where either side wins.
Problem steady_state(int ml, int mu)
{
    Problem p = linear_problem("steady", 4, ml, mu);
    p.y = {1e9, 3.0, -2e10, 0.0};
    p.ewt = {1.0, 0.5, 4.0, 0.25};  // weights 1, 2, 1/4, 4
    p.shift = p.y;
    return p;
}

TEST(NewtonIncrements, SteadyStateUsesTheWeightAsFloor)
{
    const Problem full = steady_state(3, 3);
    const Problem band = steady_state(1, 0);
    const double weight[] = {1.0, 2.0, 0.25, 4.0};
    for (const Problem* p : {&full, &band}) {
        const int kind = p == &full ? 2 : 5;
        SCOPED_TRACE("kind " + std::to_string(kind));
        NewtonSetup s(*p, kind);
        for (double f : s.fsave) ASSERT_EQ(f, 0.0);
        s.prja();
        ASSERT_EQ(static_cast<int>(g_log.rhs_y.size()), kind == 2 ? 4 : 2);
        const double expected[] = {sigma * 1e9, weight[1], sigma * 2e10, weight[3]};
        for (int call = 0; call < static_cast<int>(g_log.rhs_y.size()); ++call)
            for (int j = 0; j < 4; ++j) {
                const double want = s.perturbed_in_call(j, call) ? p->y[j] + expected[j] : p->y[j];
                EXPECT_EQ(g_log.rhs_y[call][j], want) << "call " << call + 1 << ", y(" << j + 1 << ")";
            }
        for (int j = 0; j < 4; ++j) EXPECT_EQ(s.y[j], p->y[j]);
    }
}

// A zero component away from a steady state is moved by
// 1000*|h|*u*n*|f|_w times its weight.
TEST(NewtonIncrements, ZeroComponentGetsTheScaledFloor)
{
    Problem full = linear_problem("zero_component", 4, 3, 3);
    full.y = {1.0, 0.0, -2.0, 0.5};
    full.ewt = {1.0, 0.5, 4.0, 0.25};
    Problem band = full;
    band.ml = 1;
    band.mu = 1;
    band.a = linear_problem("zero_component", 4, 1, 1).a;
    for (const Problem* p : {&full, &band}) {
        const int kind = p == &full ? 2 : 5;
        SCOPED_TRACE("kind " + std::to_string(kind));
        NewtonSetup s(*p, kind);
        double fw = 0.0;
        for (int i = 0; i < 4; ++i) fw = std::max(fw, std::fabs(s.fsave[i]) * p->ewt[i]);
        ASSERT_GT(fw, 0.0);
        const double floor_2 = 1000.0 * h_step * eps * 4 * fw * 2.0;  // weight of y(2) is 2
        s.prja();
        const int call = 1;  // y(2) is perturbed in the second call for both groupings
        ASSERT_GT(static_cast<int>(g_log.rhs_y.size()), call);
        EXPECT_EQ(g_log.rhs_y[call][1], floor_2);
        EXPECT_EQ(s.y[1], 0.0);
    }
}

// ---- Singular Newton matrix ------------------------------------------------------------

// With gamma = 1/2 and J(1, 1) = 2 the first column of P vanishes. All values
// are powers of two, so the difference quotients hit the zero exactly.
TEST(NewtonSingular, ZeroPivotSetsMatrixError)
{
    Problem p = linear_problem("singular", 2, 0, 1);
    p.a = {2.0, 0.0, 3.0, 1.0};
    p.y = {0.0, 0.0};
    p.ewt = {1.0, 1.0};
    for (int kind : {1, 2, 4, 5}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        NewtonSetup s(p, kind, 0.5, 1.0);
        solver_ls().matrix_error = 0;
        s.prja();
        EXPECT_EQ(solver_ls().matrix_error, 1);
        EXPECT_EQ(solver_ls().jac_current, 1);
        EXPECT_EQ(solver_ls().njevals, 6);
    }
}

// ---- Kinds without a Newton matrix -------------------------------------------------------

TEST(NewtonKinds, FunctionalIterationHasNoMatrix)
{
    NewtonSetup s(dense_linear, 1);
    for (int kind : {0, 3}) {
        solver_ls().iteration = kind;
        EXPECT_THROW(s.prja(), tovi::Error);
        EXPECT_THROW(s.solve(s.fsave), tovi::Error);
    }
}

}  // namespace
