// The structured LNA integration: the solver's Newton-system hook, the
// block Jacobian norm, the stacked Newton system and integrate_lna against
// the dense integration of the same LNA equations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "lna/lna.h"
#include "lna/lna_integration.h"
#include "lna/lna_newton_system.h"
#include "lna_networks.h"
#include "message_lines.h"
#include "solver/solver.h"
#include "support/error.h"

// The hand-written LNA models of the R tests, for the network fixtures.
#include "../testthat/models/feedback_chain.c"
#include "../testthat/models/lotka_volterra.c"

namespace {

using tovi::test::Network;
using Vector = std::vector<double>;

const double eps = std::numeric_limits<double>::epsilon();

double max_abs(const Vector& v)
{
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// |a_i - b_i| <= rel * |b_i| + floor for every i; the index of the first
// that is not, or -1.
int first_mismatch(const Vector& a, const Vector& b, double rel, double floor)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(a[i] - b[i]) <= rel * std::fabs(b[i]) + floor))
            return static_cast<int>(i);
    return -1;
}

// What a run leaves for comparison.
struct Outcome {
    Vector y;
    int steps = 0;
    int rhs_calls = 0;
    int matrices = 0;
    int last_method = 0;
};

// tovi::integrate, the dense path with difference-quotient Jacobians.
Outcome dense_run(const Network& net, Vector y, double t, double tout, double tol)
{
    tovi::IntegrationRecord record;
    int neq = static_cast<int>(y.size());
    double rtol = tol, atol = tol;
    tovi::integrate(record, y.data(), &t, &tout, net.par(), &neq, tovi::test::network_deriv,
                    &rtol, &atol);
    return {y, record.solver.ls.nst, record.solver.ls.nfevals, record.solver.ls.njevals,
            record.solver.lsa.last_method};
}

Outcome structured_run(tovi::LnaIntegrationRecord& record, const Network& net, int blocks, Vector y,
                       double t, double tout, double tol)
{
    tovi::integrate_lna(record, tovi::test::lna_system(net), blocks, y.data(), t, tout,
                        net.par(), tol, tol);
    return {y, record.steps(), record.rhs_calls(), record.solver.ls.njevals,
            record.last_method()};
}

Outcome structured_run(const Network& net, int blocks, Vector y, double t, double tout, double tol)
{
    tovi::LnaIntegrationRecord record;
    return structured_run(record, net, blocks, std::move(y), t, tout, tol);
}

Vector chain_start(int n)
{
    Vector phi(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) phi[i] = 10.0 + 3.0 * (i % 4);
    return tovi::test::lna_start(phi);
}

const double feedback_rates[5] = {2.0, 0.7, 1.3, 0.4, 0.9};

// ---- The fixtures ---------------------------------------------------------------------

TEST(LnaNetworks, DerivativesEqualTheHandWrittenModels)
{
    // Lotka-Volterra and the feedback chain, as the R tests write them.
    double lv_par[3] = {0.8, 0.02, 0.6};
    const Network lv = tovi::test::lotka_volterra(lv_par[0], lv_par[1], lv_par[2]);
    double fc_par[5] = {feedback_rates[0], feedback_rates[1], feedback_rates[2],
                        feedback_rates[3], feedback_rates[4]};
    const Network fc = tovi::test::feedback_chain(fc_par);
    struct Case {
        const Network* net;
        deriv_fn model;
        double* par;
        Vector y;
    };
    const Case cases[] = {
        {&lv, lotka_volterra, lv_par, {30.0, 9.0, 4.0, -1.5, 3.0, 0.3, -0.2}},
        {&fc, feedback_chain, fc_par, {1.2, 0.8, 1.9, 0.5, -0.1, 0.2, 0.7, 0.05, 0.9, 0.3, -0.2, 0.1}},
    };
    for (const Case& c : cases) {
        int neq = static_cast<int>(c.y.size());
        Vector y = c.y, expected(c.y.size()), got(c.y.size());
        double t = 0.0;
        c.model(&neq, &t, y.data(), expected.data(), c.par);
        tovi::test::network_deriv(&neq, &t, y.data(), got.data(), c.net->par());
        EXPECT_EQ(first_mismatch(got, expected, 1e-14, 1e-14), -1) << "n = " << c.net->n;
    }
}

TEST(LnaNetworks, JacobianBlocksAreThoseOfTheDerivative)
{
    // Central differences of the derivative, which is quadratic in the
    // state and so differenced exactly up to rounding, against the full
    // Jacobian assembled from the blocks.
    const Network nets[] = {tovi::test::lotka_volterra(0.8, 0.02, 0.6),
                            tovi::test::feedback_chain(feedback_rates),
                            tovi::test::stiff_chain(5), tovi::test::all_to_all(4),
                            tovi::test::blow_up(1.5)};
    for (const Network& net : nets) {
        const int n = net.n;
        int neq = tovi::lna_neq(n);
        Vector phi(n);
        for (int i = 0; i < n; ++i) phi[i] = 1.0 + 0.7 * i;
        Vector y = tovi::test::lna_start(phi);
        Vector j(n * n, 0.0), d_v(n * (n + 1) / 2 * n, 0.0), d_m(n * n, 0.0);
        double t = 0.0;
        tovi::test::network_lna_jacobian(&neq, &t, y.data(), net.par(), j.data(), d_v.data(),
                                         d_m.data());
        const Vector full = tovi::test::full_lna_jacobian(n, j.data(), d_v.data(), d_m.data());
        Vector up(neq), down(neq);
        for (int c = 0; c < neq; ++c) {
            const double h = 1e-3;
            Vector yp = y, ym = y;
            yp[c] += h;
            ym[c] -= h;
            tovi::test::network_deriv(&neq, &t, yp.data(), up.data(), net.par());
            tovi::test::network_deriv(&neq, &t, ym.data(), down.data(), net.par());
            for (int r = 0; r < neq; ++r)
                ASSERT_NEAR(full[r + c * neq], (up[r] - down[r]) / (2 * h), 1e-8)
                    << "n = " << n << ", row " << r << ", column " << c;
        }
    }
}

// ---- The block Jacobian norm -------------------------------------------------------

TEST(LnaJacobianNorm, EqualsTheDenseNormOfTheAssembledJacobian)
{
    std::mt19937 engine(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.1, 10.0);
    for (int n : {1, 2, 3, 6, 11}) {
        for (int draw = 0; draw < 3; ++draw) {
            const int neq = tovi::lna_neq(n);
            const int nv = n * (n + 1) / 2;
            Vector j(n * n), d_v(nv * n), d_m(n * n), w(neq);
            for (double& v : j) v = normal(engine);
            for (double& v : d_v) v = normal(engine);
            for (double& v : d_m) v = normal(engine);
            for (double& v : w) v = uniform(engine);
            if (draw == 2) {
                // A structural zero and a diagonal that cancels in the
                // Lyapunov entries J(k, k) + J(l, l).
                j[0] = 0.0;
                if (n > 1) j[(n - 1) * (n + 1)] = -j[0];
            }
            const Vector full = tovi::test::full_lna_jacobian(n, j.data(), d_v.data(), d_m.data());
            const double dense = tovi::fnorm(neq, full.data(), w.data());
            const double blocks =
                tovi::lna_jacobian_norm(n, j.data(), d_v.data(), d_m.data(), w.data());
            EXPECT_NEAR(blocks, dense, 4 * neq * eps * dense) << "n = " << n;
        }
    }
}

TEST(LnaJacobianNorm, PassesOverWhatIsNotANumberAsTheDenseNormDoes)
{
    const int n = 3;
    const int neq = tovi::lna_neq(n);
    const Network net = tovi::test::feedback_chain(feedback_rates);
    Vector y = tovi::test::lna_start({1.0, 2.0, 3.0});
    Vector j(n * n, 0.0), d_v(n * (n + 1) / 2 * n, 0.0), d_m(n * n, 0.0), w(neq);
    int neq_arg = neq;
    double t = 0.0;
    tovi::test::network_lna_jacobian(&neq_arg, &t, y.data(), net.par(), j.data(), d_v.data(),
                                     d_m.data());
    for (int i = 0; i < neq; ++i) w[i] = 1.0 / (1e-6 + 1e-6 * std::fabs(y[i]));
    j[1] = std::numeric_limits<double>::quiet_NaN();  // J(1, 0)
    d_v[2] = std::numeric_limits<double>::quiet_NaN();
    const Vector full = tovi::test::full_lna_jacobian(n, j.data(), d_v.data(), d_m.data());
    const double dense = tovi::fnorm(neq, full.data(), w.data());
    const double blocks = tovi::lna_jacobian_norm(n, j.data(), d_v.data(), d_m.data(), w.data());
    ASSERT_FALSE(std::isnan(dense));
    EXPECT_NEAR(blocks, dense, 4 * neq * eps * dense);
}

// ---- The stacked Newton system ----------------------------------------------------------

// P of a block-diagonal stack, dense, from each block's assembled Jacobian.
Vector stacked_newton_matrix(const Network& net, const Vector& y, int blocks, double gamma)
{
    const int n = net.n;
    const int neq = tovi::lna_neq(n);
    const int total = neq * blocks;
    Vector p(static_cast<std::size_t>(total) * total, 0.0);
    for (int b = 0; b < blocks; ++b) {
        Vector j(n * n, 0.0), d_v(n * (n + 1) / 2 * n, 0.0), d_m(n * n, 0.0);
        Vector yb(y.begin() + b * neq, y.begin() + (b + 1) * neq);
        int neq_arg = neq;
        double t = 0.0;
        tovi::test::network_lna_jacobian(&neq_arg, &t, yb.data(), net.par(), j.data(),
                                         d_v.data(), d_m.data());
        const Vector full = tovi::test::full_lna_jacobian(n, j.data(), d_v.data(), d_m.data());
        for (int c = 0; c < neq; ++c)
            for (int r = 0; r < neq; ++r)
                p[(b * neq + r) + static_cast<std::size_t>(b * neq + c) * total] =
                    -gamma * full[r + c * neq] + (r == c ? 1.0 : 0.0);
    }
    return p;
}

TEST(LnaStackNewton, SolvesEachBlockAsTheDenseMatrixOfTheStack)
{
    const Network net = tovi::test::stiff_chain(4);
    const int n = net.n;
    const int neq = tovi::lna_neq(n);
    const int blocks = 3;
    const int total = neq * blocks;
    Vector y;
    for (int b = 0; b < blocks; ++b) {
        Vector phi(n);
        for (int i = 0; i < n; ++i) phi[i] = 2.0 + b + 0.5 * i;
        const Vector yb = tovi::test::lna_start(phi);
        y.insert(y.end(), yb.begin(), yb.end());
    }
    Vector ewt(total);
    for (int i = 0; i < total; ++i) ewt[i] = 1.0 / (1e-6 * std::fabs(y[i]) + 1e-6);
    const double gamma = 0.01;

    tovi::LnaStackNewton newton;
    newton.configure(tovi::test::network_lna_jacobian, n, blocks, net.par());
    double norm = -1.0;
    ASSERT_TRUE(newton.factor(0.0, y.data(), gamma, ewt.data(), &norm));
    EXPECT_EQ(newton.jacobian_calls(), blocks);

    // The norm of the stack is that of its dense matrix.
    Vector minus_gamma_j = stacked_newton_matrix(net, y, blocks, gamma);
    for (int i = 0; i < total; ++i) minus_gamma_j[i * (total + 1)] -= 1.0;
    const double dense_norm = tovi::fnorm(total, minus_gamma_j.data(), ewt.data()) / gamma;
    EXPECT_NEAR(norm, dense_norm, 4 * total * eps * dense_norm);

    Vector p = stacked_newton_matrix(net, y, blocks, gamma);
    std::vector<int> pivots(total);
    ASSERT_EQ(tovi::dgefa(p.data(), total, total, pivots.data()), 0);
    std::mt19937 engine(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int only = -1; only < blocks; ++only) {
        // A right side on all blocks, then on one block alone: the others
        // must come out exactly zero.
        Vector b(total, 0.0);
        for (int i = 0; i < total; ++i)
            if (only < 0 || i / neq == only) b[i] = normal(engine);
        Vector dense = b;
        tovi::dgesl(p.data(), total, total, pivots.data(), dense.data(), 0);
        Vector structured = b;
        newton.solve(structured.data());
        EXPECT_EQ(first_mismatch(structured, dense, 0.0, 1e-11 * max_abs(dense)), -1);
        for (int i = 0; i < total; ++i) {
            if (only >= 0 && i / neq != only) {
                ASSERT_EQ(structured[i], 0.0) << "block " << only;
            }
        }
    }
}

// The Jacobian of a single species, J = 2: I - gamma J is exactly singular
// at gamma = 1/2.
void constant_jacobian(int*, double*, double*, double*, double* j, double*, double*)
{
    j[0] = 2.0;
}

TEST(LnaStackNewton, RefusesASingularBlock)
{
    // For one species P has the entries 1 - gamma J (phi and m) and
    // 1 - 2 gamma J (V): singular at gamma = 1/2 and at gamma = 1/4.
    tovi::LnaStackNewton newton;
    newton.configure(constant_jacobian, 1, 2, nullptr);
    Vector y(6, 1.0), ewt(6, 1.0);
    const struct {
        double gamma;
        bool regular;
    } cases[] = {{0.5, false}, {0.25, false}, {0.1, true}};
    for (const auto& c : cases) {
        double norm = 0.0;
        EXPECT_EQ(newton.factor(0.0, y.data(), c.gamma, ewt.data(), &norm), c.regular)
            << "gamma " << c.gamma;
        // phi and m rows: |J| = 2; the V row: |J + J| = 4.
        EXPECT_EQ(norm, 4.0);
    }
}

// ---- The solver's hook --------------------------------------------------------------------

void cleared_network_rhs(int* neq, double* t, double* y, double* ydot, double* par);

// Robertson's kinetics, with the analytic Jacobian for jt 1.
void robertson(int*, double*, double* y, double* ydot, double*)
{
    ydot[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    ydot[2] = 3e7 * y[1] * y[1];
    ydot[1] = -ydot[0] - ydot[2];
}

// Where the test Jacobians read gamma from, and which of their calls
// (counted from 1) return a J whose Newton matrix is exactly singular.
const ls0001_block* gamma_source = nullptr;
int jacobian_call = 0;
int singular_from = std::numeric_limits<int>::max();
int singular_to = 0;
bool singular_exact = true;
// Instead of singular, a zero J in that range: P = I, under which the
// corrector fails even on a freshly formed matrix.
bool zero_instead = false;

// Makes rows 1 and 2 of P = I - gamma J (formed as fl(fl(-gamma J) + I),
// as prja and LnaNewton form it) identical, so that the LU meets an exact
// zero pivot whatever gamma is: for column 1, 1 + fl(-gamma J11) must equal
// fl(-gamma J21), for column 2 fl(-gamma J12) = 1 + fl(-gamma J22), and the
// two rows of J agree elsewhere. j has n columns of leading dimension ld.
void twin_rows(double gamma, double* j, int ld, int n)
{
    // b with a partner a: fl(-gamma a) = fl(1 + fl(-gamma b)).
    const auto pair = [&](double& a, double& b) {
        for (int k = 0; k < 200; ++k) {
            b = (0.3 + 0.001 * k) / gamma;
            const double target = 1.0 + b * -gamma;
            double up = target / -gamma;
            double down = up;
            for (int s = 0; s < 4; ++s) {
                if (up * -gamma == target) {
                    a = up;
                    return true;
                }
                if (down * -gamma == target) {
                    a = down;
                    return true;
                }
                up = std::nextafter(up, HUGE_VAL);
                down = std::nextafter(down, -HUGE_VAL);
            }
        }
        return false;
    };
    double a = 0.0, b = 0.0;
    singular_exact = pair(a, b) && singular_exact;
    j[0] = b;  // J11
    j[1] = a;  // J21
    singular_exact = pair(a, b) && singular_exact;
    j[ld + 1] = b;  // J22
    j[ld] = a;      // J12
    for (int c = 2; c < n; ++c) j[1 + c * ld] = j[c * ld];
}

void robertson_jacobian(int*, double*, double* y, int*, int*, double* pd, int* nrowpd)
{
    const int ld = *nrowpd;
    jacobian_call += 1;
    pd[0] = -0.04;
    pd[1] = 0.04;
    pd[ld] = 1e4 * y[2];
    pd[ld + 1] = -1e4 * y[2] - 6e7 * y[1];
    pd[ld + 2] = 6e7 * y[1];
    pd[2 * ld] = 1e4 * y[1];
    pd[2 * ld + 1] = -1e4 * y[1];
    if (jacobian_call >= singular_from && jacobian_call <= singular_to) {
        if (zero_instead)
            std::fill(pd, pd + 2 * ld + 3, 0.0);
        else
            twin_rows(gamma_source->h * gamma_source->coef0, pd, ld, 3);
    }
}

// The dense Newton matrix of jt 1 held by a Newton system of the test's own:
// the same operations as prja, so that a run through the hook must repeat
// a jt 1 run bit for bit.
class DenseNewton final : public tovi::NewtonSystem {
public:
    DenseNewton(int n, jac_fn jac) : n_(n), jac_(jac), a_(n * n), pivots_(n) {}

    bool factor(double t, double* y, double gamma, const double* ewt, double* norm) override
    {
        factor_calls += 1;
        std::fill(a_.begin(), a_.end(), 0.0);
        int neq = n_, ml = 0, mu = 0, ld = n_;
        jac_(&neq, &t, y, &ml, &mu, a_.data(), &ld);
        for (double& v : a_) v *= -gamma;
        *norm = tovi::fnorm(n_, a_.data(), ewt) / std::fabs(gamma);
        for (int i = 0; i < n_; ++i) a_[i * (n_ + 1)] += 1.0;
        const bool regular = tovi::dgefa(a_.data(), n_, n_, pivots_.data()) == 0;
        refusals += regular ? 0 : 1;
        return regular;
    }
    void solve(double* x) override { tovi::dgesl(a_.data(), n_, n_, pivots_.data(), x, 0); }

    int factor_calls = 0;
    int refusals = 0;

private:
    int n_;
    jac_fn jac_;
    Vector a_;
    std::vector<int> pivots_;
};

// Robertson's problem through several output times on a record of its own,
// with jt 1 or through a Newton system; what each call returned.
struct Trace {
    std::vector<Vector> states;
    std::vector<int> istates;
    std::vector<int> counts;  // nst, nfe, nje, method after each call
    std::vector<std::string> messages;
    int lenrw = 0;
    int leniw = 0;
};

Trace robertson_trace(tovi::NewtonSystem* newton, int jt = 1, bool fused_norms = false)
{
    tovi::SolverRecord record;
    record.settings.print_flag = 1;
    tovi::SolverState state = record.state();
    state.newton = newton;
    state.fused_norms = fused_norms;
    gamma_source = &record.ls;
    jacobian_call = 0;
    const int n = 3;
    const tovi::WorkLengths len = newton ? tovi::structured_work_lengths(n, n, 12, 5)
                                         : tovi::work_lengths(n, n, jt, 0, 0, 12, 5);
    // Exactly the documented lengths, so that any use beyond them is out of
    // bounds (and caught by the sanitizer builds).
    Vector rwork(len.lenrw, 0.0);
    std::vector<int> iwork(len.leniw, 0);
    int lrw = len.lenrw, liw = len.leniw;
    Vector y = {1.0, 0.0, 0.0};
    double t = 0.0, rtol = 1e-6;
    Vector atol = {1e-8, 1e-12, 1e-8};
    int neq = n, itol = 2, itask = 1, istate = 1, iopt = 0;
    double fparam = 0.0;
    Trace trace;
    for (double tout : {0.4, 4.0, 40.0, 400.0, 4e4, 4e6}) {
        tovi::lsoda(state, robertson, &neq, y.data(), &t, &tout, &itol, &rtol, atol.data(),
                    &itask, &istate, &iopt, rwork.data(), &lrw, iwork.data(), &liw,
                    robertson_jacobian, &jt, &fparam);
        trace.states.push_back(y);
        trace.istates.push_back(istate);
        trace.counts.insert(trace.counts.end(), {iwork[10], iwork[11], iwork[12], iwork[19]});
        if (istate < 0) break;
    }
    trace.messages = tovi::test::message_lines(record.messages);
    trace.lenrw = iwork[16];
    trace.leniw = iwork[17];
    return trace;
}

void expect_same_trace(const Trace& hook, const Trace& plain)
{
    ASSERT_EQ(hook.states.size(), plain.states.size());
    for (std::size_t k = 0; k < hook.states.size(); ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(hook.states[k][i], plain.states[k][i]) << "output " << k << ", y" << i;
    EXPECT_EQ(hook.istates, plain.istates);
    EXPECT_EQ(hook.counts, plain.counts);
    EXPECT_EQ(hook.messages, plain.messages);
}

TEST(NewtonHook, DenseMatrixThroughTheHookRepeatsJt1BitForBit)
{
    singular_from = std::numeric_limits<int>::max();
    DenseNewton dense(3, robertson_jacobian);
    const Trace hook = robertson_trace(&dense);
    const Trace plain = robertson_trace(nullptr);
    expect_same_trace(hook, plain);
    // A stiff run: BDF with Newton matrices, all formed through the hook.
    EXPECT_EQ(plain.counts.back(), 2);
    EXPECT_GT(dense.factor_calls, 10);
    EXPECT_EQ(dense.factor_calls, plain.counts[plain.counts.size() - 2]);
    // The hook needs no Newton area and no pivots.
    const tovi::WorkLengths dense_len = tovi::work_lengths(3, 3, 1, 0, 0, 12, 5);
    EXPECT_EQ(hook.lenrw, 20 + 16 * 3);
    EXPECT_EQ(hook.leniw, 20);
    EXPECT_EQ(plain.lenrw, dense_len.lenrw);
    EXPECT_EQ(plain.leniw, dense_len.leniw);
}

TEST(NewtonHook, SingularAndFailingMatricesAreHandledAsTheDenseOnes)
{
    // Singular on some matrices, then on every one from some call on, and
    // matrices under which the corrector fails although they are fresh (P
    // = I: functional iteration, which only small steps make converge, so
    // that the run finally runs out of steps):
    // the hook must give what prja's matrices give, the failure with its
    // messages included.
    struct Case {
        int from;
        int to;
        bool zero;
        int final_istate;
    };
    const int always = std::numeric_limits<int>::max();
    const Case cases[] = {
        {3, 4, false, 2}, {5, 5, false, 2}, {3, always, false, -5}, {3, 6, true, 2}, {3, always, true, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bad from call " << c.from << " to " << c.to
                                        << (c.zero ? ", zero J" : ", singular"));
        singular_from = c.from;
        singular_to = c.to;
        zero_instead = c.zero;
        singular_exact = true;
        DenseNewton dense(3, robertson_jacobian);
        const Trace hook = robertson_trace(&dense);
        const Trace plain = robertson_trace(nullptr);
        ASSERT_TRUE(singular_exact);
        if (!c.zero) {
            EXPECT_GE(dense.refusals, std::min(c.to - c.from + 1, 10));
        }
        expect_same_trace(hook, plain);
        EXPECT_EQ(plain.istates.back(), c.final_istate);
    }
    singular_from = always;
    zero_instead = false;
}

TEST(FusedNorms, TheStepCoreTakesTheSameSteps)
{
    // The fused passes compute the same norms: every result, count and
    // message of a run is that of the plain step core, on a stiff problem
    // (Newton iterations under BDF, analytic and difference-quotient
    // Jacobians) as on a non-stiff one (functional iteration under Adams).
    for (int jt : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "jt " << jt);
        expect_same_trace(robertson_trace(nullptr, jt, true), robertson_trace(nullptr, jt, false));
    }
    const Network lv = tovi::test::lotka_volterra(0.8, 0.02, 0.6);
    std::vector<Vector> runs;
    for (bool fused : {true, false}) {
        tovi::SolverRecord record;
        tovi::SolverState state = record.state();
        state.fused_norms = fused;
        Vector y = tovi::test::lna_start({30.0, 9.0});
        int neq = static_cast<int>(y.size());
        const tovi::WorkLengths len = tovi::work_lengths(neq, neq, 2, 0, 0, 12, 5);
        Vector rwork(len.lenrw, 0.0);
        std::vector<int> iwork(len.leniw, 0);
        int lrw = len.lenrw, liw = len.leniw;
        double t = 0.0, tout = 20.0, tol = 1e-9;
        int itol = 1, itask = 1, istate = 1, iopt = 0, jt = 2;
        tovi::lsoda(state, cleared_network_rhs, &neq, y.data(), &t, &tout, &itol, &tol, &tol,
                    &itask, &istate, &iopt, rwork.data(), &lrw, iwork.data(), &liw, nullptr,
                    &jt, lv.par());
        ASSERT_EQ(istate, 2);
        EXPECT_EQ(record.lsa.last_method, 1);
        y.push_back(record.ls.nst);
        y.push_back(record.ls.nfevals);
        runs.push_back(y);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// ---- integrate_lna against the dense integration ------------------------------------------

struct Model {
    const char* name;
    Network net;
    Vector y0;
    double tout;
};

std::vector<Model> models()
{
    Vector feedback_start = tovi::test::lna_start({3.0, 1.0, 2.0});
    return {{"Lotka-Volterra", tovi::test::lotka_volterra(0.8, 0.02, 0.6),
             tovi::test::lna_start({30.0, 9.0}), 5.0},
            {"feedback chain", tovi::test::feedback_chain(feedback_rates), feedback_start, 4.0},
            {"stiff chain of 8", tovi::test::stiff_chain(8), chain_start(8), 2.0},
            {"all-to-all conversions of 6", tovi::test::all_to_all(6), chain_start(6), 1.0},
            {"stiff chain of 16", tovi::test::stiff_chain(16), chain_start(16), 2.0}};
}

TEST(IntegrateLna, EqualsTheDenseIntegration)
{
    const double tol = 1e-8;
    for (const Model& m : models()) {
        SCOPED_TRACE(m.name);
        const Outcome dense = dense_run(m.net, m.y0, 0.0, m.tout, tol);
        const Outcome structured = structured_run(m.net, 1, m.y0, 0.0, m.tout, tol);
        const int bad = first_mismatch(structured.y, dense.y, 1e-6, 1e-6 * max_abs(dense.y));
        EXPECT_EQ(bad, -1) << "component " << bad << ": " << structured.y[bad] << " vs "
                           << dense.y[bad];
        EXPECT_EQ(structured.last_method, dense.last_method);
        if (m.net.n >= 6) {
            // Stiff: both end under BDF with Newton matrices.
            EXPECT_EQ(structured.last_method, 2);
            EXPECT_GT(structured.matrices, 0);
        }
        // Without difference quotients the structured run needs far fewer
        // rhs calls once it forms Newton matrices.
        if (dense.matrices > 0) {
            EXPECT_LT(structured.rhs_calls, dense.rhs_calls);
        }
    }
}

// The same LNA problem on the dense Newton path with the analytic Jacobian:
// lsoda with jt 1 and the full Jacobian assembled from the same blocks. jt
// 1's Jacobian routine has no parameter argument, so the network is read
// from here.
const Network* jacobian_network = nullptr;

void cleared_network_rhs(int* neq, double* t, double* y, double* ydot, double* par)
{
    std::fill(ydot, ydot + *neq, 0.0);
    tovi::test::network_deriv(neq, t, y, ydot, par);
}

void assembled_jacobian(int* neq, double* t, double* y, int*, int*, double* pd, int* nrowpd)
{
    const Network& net = *jacobian_network;
    const int n = net.n;
    Vector j(n * n, 0.0), d_v(n * (n + 1) / 2 * n, 0.0), d_m(n * n, 0.0);
    tovi::test::network_lna_jacobian(neq, t, y, net.par(), j.data(), d_v.data(), d_m.data());
    const Vector full = tovi::test::full_lna_jacobian(n, j.data(), d_v.data(), d_m.data());
    for (int c = 0; c < *neq; ++c)
        for (int r = 0; r < *neq; ++r) pd[r + c * *nrowpd] = full[r + c * *neq];
}

Outcome analytic_dense_run(const Network& net, Vector y, double t, double tout, double tol)
{
    jacobian_network = &net;
    tovi::SolverRecord record;
    int neq = static_cast<int>(y.size());
    const tovi::WorkLengths len = tovi::work_lengths(neq, neq, 1, 0, 0, 12, 5);
    Vector rwork(len.lenrw, 0.0);
    std::vector<int> iwork(len.leniw, 0);
    int lrw = len.lenrw, liw = len.leniw;
    double rtol = tol, atol = tol;
    int itol = 1, itask = 1, istate = 1, iopt = 0, jt = 1;
    tovi::lsoda(record.state(), cleared_network_rhs, &neq, y.data(), &t, &tout, &itol, &rtol,
                &atol, &itask, &istate, &iopt, rwork.data(), &lrw, iwork.data(), &liw,
                assembled_jacobian, &jt, net.par());
    EXPECT_EQ(istate, 2);
    return {y, record.ls.nst, record.ls.nfevals, record.ls.njevals, record.lsa.last_method};
}

TEST(IntegrateLna, FollowsTheDensePathWithTheSameJacobian)
{
    // The same Jacobian, only factored and solved in blocks and its norm
    // summed in another order: the runs take the same steps, with the same
    // rhs and matrix counts, and agree to far below the tolerance, until
    // rounding differences of the two factorisations tip a discrete choice
    // (how many corrector iterations, a step size) the other way; from then
    // on the runs part, each within the tolerance (EqualsTheDenseIntegration).
    // On the chains that happens after some hundreds of steps, so their
    // counts are held to 5 %: a Newton solve that were only close to P^-1
    // would need more corrector iterations and more steps than that.
    const double tol = 1e-8;
    std::vector<Model> cases = models();
    cases.pop_back();
    for (const Model& m : cases) {
        SCOPED_TRACE(m.name);
        const Outcome dense = analytic_dense_run(m.net, m.y0, 0.0, m.tout, tol);
        const Outcome structured = structured_run(m.net, 1, m.y0, 0.0, m.tout, tol);
        EXPECT_NEAR(structured.steps, dense.steps, 0.05 * dense.steps);
        EXPECT_NEAR(structured.rhs_calls, dense.rhs_calls, 0.05 * dense.rhs_calls);
        // Matrix evaluations are few, and one more corrector failure adds one.
        EXPECT_NEAR(structured.matrices, dense.matrices, 0.2 * dense.matrices + 1);
        EXPECT_EQ(structured.last_method, dense.last_method);
        EXPECT_EQ(first_mismatch(structured.y, dense.y, 1e-7, 1e-7 * max_abs(dense.y)), -1);
    }
}

// ---- Stacks ---------------------------------------------------------------------------------

Vector stack(const std::vector<Vector>& states)
{
    Vector y;
    for (const Vector& s : states) y.insert(y.end(), s.begin(), s.end());
    return y;
}

Vector block(const Vector& y, int neq, int b)
{
    return Vector(y.begin() + b * neq, y.begin() + (b + 1) * neq);
}

TEST(IntegrateLna, StackedBlocksEqualEachBlockAlone)
{
    // Different starts, and twins of one start with a third that differs
    // from them in one species only: the twins come out identical, and
    // every block as when integrated alone, within the tolerance.
    const double tol = 1e-8;
    const Network lv = tovi::test::lotka_volterra(0.8, 0.02, 0.6);
    const Network chain = tovi::test::stiff_chain(8);
    Vector chain_other = chain_start(8);
    chain_other[5] *= 1.5;
    struct Case {
        const char* name;
        const Network* net;
        std::vector<Vector> starts;
        double tout;
        std::vector<std::pair<int, int>> twins;
    };
    const Case cases[] = {
        {"Lotka-Volterra, four starts", &lv, {tovi::test::lna_start({30.0, 9.0}), tovi::test::lna_start({10.0, 20.0}), tovi::test::lna_start({50.0, 5.0}), tovi::test::lna_start({30.0, 9.0})}, 5.0, {{0, 3}}},
        {"stiff chain, twins and one changed species", &chain, {chain_start(8), chain_other, chain_start(8)}, 2.0, {{0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int neq = tovi::lna_neq(c.net->n);
        const int blocks = static_cast<int>(c.starts.size());
        const Outcome stacked = structured_run(*c.net, blocks, stack(c.starts), 0.0, c.tout, tol);
        for (int b = 0; b < blocks; ++b) {
            const Outcome alone = structured_run(*c.net, 1, c.starts[b], 0.0, c.tout, tol);
            const Vector got = block(stacked.y, neq, b);
            EXPECT_EQ(first_mismatch(got, alone.y, 1e-6, 1e-6 * max_abs(alone.y)), -1)
                << "block " << b;
        }
        for (const auto& [a, b] : c.twins)
            EXPECT_EQ(block(stacked.y, neq, a), block(stacked.y, neq, b));
        EXPECT_NE(block(stacked.y, neq, 0), block(stacked.y, neq, 1));
    }
}

// ---- Failures and the record ------------------------------------------------------------------

std::string failure_of(const Network& net, Vector y, double tout, double tol,
                       tovi::LnaIntegrationRecord& record)
{
    try {
        tovi::integrate_lna(record, tovi::test::lna_system(net), 1, y.data(), 0.0, tout,
                            net.par(), tol, tol);
    } catch (const tovi::Error& e) {
        return e.what();
    }
    return "";
}

// The start, the time reached and the time asked for, from the failure text.
struct Failure {
    int istate;
    double start;
    double reached;
    double asked;
};

bool parse_failure(const std::string& text, Failure& f)
{
    static const std::regex pattern(
        "error istate = (-?[0-9]+)\nthe integration from t = (\\S+) stopped at t = (\\S+) and "
        "did not reach t = (\\S+)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) return false;
    f = {std::stoi(match[1]), std::stod(match[2]), std::stod(match[3]), std::stod(match[4])};
    return true;
}

TEST(IntegrateLna, FailuresFollowTheErrorContractOfIntegrate)
{
    // phi' = phi^2 from 1 blows up at t = 1; the oscillations of
    // Lotka-Volterra over a long interval need more than the default steps.
    const Network blow_up = tovi::test::blow_up(1.0);
    const Network lv = tovi::test::lotka_volterra(0.8, 0.02, 0.6);
    struct Case {
        const char* name;
        const Network* net;
        Vector y0;
        double tout;
        int istate;  // 0: any failure
        const char* message;
    };
    const Case cases[] = {
        {"blow-up", &blow_up, {1.0, 0.0, 0.0}, 2.0, 0, ""},
        {"too many steps", &lv, tovi::test::lna_start({30.0, 9.0}), 1e5, -1, "mxstep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tovi::LnaIntegrationRecord record;
        const std::string text = failure_of(*c.net, c.y0, c.tout, 1e-8, record);
        Failure f{};
        ASSERT_TRUE(parse_failure(text, f)) << text;
        if (c.istate != 0) {
            EXPECT_EQ(f.istate, c.istate);
        }
        EXPECT_LT(f.istate, 0);
        EXPECT_EQ(f.start, 0.0);
        EXPECT_EQ(f.asked, c.tout);
        EXPECT_GT(f.reached, 0.0);
        EXPECT_LT(f.reached, c.net == &blow_up ? 1.0 : c.tout);
        // The messages stay in the record for the caller to report.
        ASSERT_FALSE(record.solver.messages.empty());
        bool named = false;
        for (const std::string& line : tovi::test::message_lines(record.solver.messages))
            named = named || line.find(c.message) != std::string::npos;
        EXPECT_TRUE(named);
        // The dense path fails on the same problem with the same contract.
        tovi::IntegrationRecord dense;
        Vector y = c.y0;
        double t = 0.0, tout = c.tout, tol = 1e-8;
        int neq = static_cast<int>(y.size());
        try {
            tovi::integrate(dense, y.data(), &t, &tout, c.net->par(), &neq,
                            tovi::test::network_deriv, &tol, &tol);
            ADD_FAILURE() << "the dense integration passed";
        } catch (const tovi::Error& e) {
            Failure g{};
            EXPECT_TRUE(parse_failure(e.what(), g)) << e.what();
        }
    }
}

// The network's Jacobian blocks, with I - gamma J exactly singular from the
// given call on (twin_rows).
int lna_singular_from = std::numeric_limits<int>::max();
int lna_jacobian_calls = 0;
const tovi::LnaIntegrationRecord* singular_record = nullptr;

void sometimes_singular_jacobian(int* neq, double* t, double* y, double* par, double* j,
                                 double* d_v, double* d_m)
{
    tovi::test::network_lna_jacobian(neq, t, y, par, j, d_v, d_m);
    lna_jacobian_calls += 1;
    if (lna_jacobian_calls < lna_singular_from) return;
    const ls0001_block& ls = singular_record->solver.ls;
    const int n = tovi::test::network_of(par).n;
    twin_rows(ls.h * ls.coef0, j, n, n);
}

TEST(IntegrateLna, SingularNewtonMatricesAreCorrectorFailures)
{
    // Singular from the third matrix on: every retry at a smaller step is
    // refused again, and the run ends as with a singular dense matrix.
    const Network net = tovi::test::stiff_chain(4);
    tovi::LnaIntegrationRecord record;
    singular_record = &record;
    lna_jacobian_calls = 0;
    lna_singular_from = 3;
    singular_exact = true;
    Vector y = chain_start(4);
    const tovi::LnaSystem system{tovi::test::network_deriv, sometimes_singular_jacobian, 4};
    std::string text;
    try {
        tovi::integrate_lna(record, system, 1, y.data(), 0.0, 2.0, net.par(), 1e-8, 1e-8);
    } catch (const tovi::Error& e) {
        text = e.what();
    }
    lna_singular_from = std::numeric_limits<int>::max();
    ASSERT_TRUE(singular_exact);
    Failure f{};
    ASSERT_TRUE(parse_failure(text, f)) << text;
    EXPECT_EQ(f.istate, -5);
    bool named = false;
    for (const std::string& line : tovi::test::message_lines(record.solver.messages))
        named = named || line.find("corrector convergence failed") != std::string::npos;
    EXPECT_TRUE(named);
    // The refusals were at ever smaller steps of the same attempt.
    EXPECT_GE(lna_jacobian_calls, 2 + 10);
}

TEST(IntegrateLna, RefusesWhatCannotBeIntegrated)
{
    const Network lv = tovi::test::lotka_volterra(0.8, 0.02, 0.6);
    tovi::LnaIntegrationRecord record;
    Vector y = tovi::test::lna_start({30.0, 9.0});
    const tovi::LnaSystem good = tovi::test::lna_system(lv);
    const tovi::LnaSystem cases[] = {{nullptr, good.jacobian, 2},
                                     {good.deriv, nullptr, 2},
                                     {good.deriv, good.jacobian, 0}};
    for (const tovi::LnaSystem& s : cases)
        EXPECT_THROW(tovi::integrate_lna(record, s, 1, y.data(), 0.0, 1.0, lv.par(), 1e-8, 1e-8),
                     tovi::Error);
    // No blocks, and more equations than the solver's int lengths can hold
    // (checked before any work is taken).
    for (int blocks : {0, -1, 1 << 25})
        EXPECT_THROW(
            tovi::integrate_lna(record, good, blocks, y.data(), 0.0, 1.0, lv.par(), 1e-8, 1e-8),
            tovi::Error);
    const tovi::LnaSystem huge{good.deriv, good.jacobian, 1 << 24};
    EXPECT_THROW(tovi::integrate_lna(record, huge, 1, y.data(), 0.0, 1.0, lv.par(), 1e-8, 1e-8),
                 tovi::Error);
    // tout = t is the state itself, however often it is asked for.
    const Vector before = y;
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(tovi::integrate_lna(record, good, 1, y.data(), 1.0, 1.0, lv.par(), 1e-8, 1e-8),
                  1);
    EXPECT_EQ(y, before);
}

TEST(IntegrateLna, ResultsDoNotDependOnEarlierRunsAndAllocateNothingOnceGrown)
{
    const Network chain = tovi::test::stiff_chain(6);
    const Network lv = tovi::test::lotka_volterra(0.8, 0.02, 0.6);
    const Vector chain_stack = stack({chain_start(6), chain_start(6), chain_start(6)});
    tovi::LnaIntegrationRecord record;
    const Outcome first = structured_run(record, chain, 3, chain_stack, 0.0, 2.0, 1e-8);

    // Grown for three blocks of the chain: the same stack again and a
    // smaller one take no storage at all.
    {
        Vector y = chain_stack;
        tovi::test::AllocationCount count;
        tovi::integrate_lna(record, tovi::test::lna_system(chain), 3, y.data(), 0.0, 2.0,
                            chain.par(), 1e-8, 1e-8);
        tovi::integrate_lna(record, tovi::test::lna_system(chain), 2, y.data(), 0.0, 1.0,
                            chain.par(), 1e-6, 1e-6);
        EXPECT_EQ(count.allocations(), 0);
    }

    // Another model on the record, and a failed run, then the first again:
    // bit for bit the same.
    Vector y = tovi::test::lna_start({30.0, 9.0});
    tovi::integrate_lna(record, tovi::test::lna_system(lv), 1, y.data(), 0.0, 5.0, lv.par(),
                        1e-6, 1e-6);
    EXPECT_THROW(structured_run(record, lv, 1, tovi::test::lna_start({30.0, 9.0}), 0.0, 1e5,
                                1e-8),
                 tovi::Error);
    const Outcome again = structured_run(record, chain, 3, chain_stack, 0.0, 2.0, 1e-8);
    EXPECT_EQ(again.y, first.y);
    EXPECT_EQ(again.steps, first.steps);
    EXPECT_EQ(again.rhs_calls, first.rhs_calls);
    EXPECT_EQ(record.jacobian_calls(), 3LL * record.solver.ls.njevals);
}

TEST(IntegrateLna, RecordsOnTwoThreadsDoNotInterfere)
{
    // Each thread integrates its own problem on its own record, as a
    // likelihood would on worker threads; the results are those of the same
    // runs one after the other.
    const Network chain = tovi::test::stiff_chain(6);
    const Network lv = tovi::test::lotka_volterra(0.8, 0.02, 0.6);
    const Vector chain_y0 = stack({chain_start(6), chain_start(6)});
    const Vector lv_y0 = tovi::test::lna_start({30.0, 9.0});
    const Outcome chain_alone = structured_run(chain, 2, chain_y0, 0.0, 2.0, 1e-8);
    const Outcome lv_alone = structured_run(lv, 1, lv_y0, 0.0, 5.0, 1e-8);
    std::vector<Outcome> chain_runs(4), lv_runs(4);
    std::thread first([&] {
        for (Outcome& r : chain_runs) r = structured_run(chain, 2, chain_y0, 0.0, 2.0, 1e-8);
    });
    std::thread second([&] {
        tovi::LnaIntegrationRecord& record = tovi::thread_lna_integration_record();
        for (Outcome& r : lv_runs) r = structured_run(record, lv, 1, lv_y0, 0.0, 5.0, 1e-8);
    });
    first.join();
    second.join();
    for (const Outcome& r : chain_runs) EXPECT_EQ(r.y, chain_alone.y);
    for (const Outcome& r : lv_runs) EXPECT_EQ(r.y, lv_alone.y);
}

}  // namespace
