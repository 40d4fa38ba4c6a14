// Accuracy of the solver against solutions known independently of it: closed
// forms for linear problems, a periodic orbit, and published and
// independently integrated values for the stiff Robertson kinetics. Also the
// method the solver settles on (Adams for a non-stiff problem, a switch to
// BDF for a stiff one) and continuation across calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host_capture.h"
#include "lsoda_problem.h"
#include "solver/solver.h"

namespace {

using tovi::test::Problem;

// The console lines without their trailing blanks (the message texts are
// padded to whole groups of 4 characters).
std::vector<std::string> console_lines_trimmed()
{
    std::vector<std::string> lines = tovi::test::console_lines();
    for (std::string& line : lines)
        line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

class LsodaAccuracy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The state blocks as at load: no test depends on another's leftovers.
        tovi::test::fresh_solver_state();
        tovi::test::reset_capture();
    }
};

// ---- Problems with closed-form solutions -------------------------------------------

// y' = -0.7 y.
void decay(int*, double*, double* y, double* ydot, double*) { ydot[0] = -0.7 * y[0]; }

// y1' = y2, y2' = -y1: a rotation, y = (cos t, -sin t) from (1, 0).
void rotation(int*, double*, double* y, double* ydot, double*)
{
    ydot[0] = y[1];
    ydot[1] = -y[0];
}

// A rotation and, as third component when *neq is 3, a decoupled decay.
void rotation_and_decay(int* neq, double*, double* y, double* ydot, double*)
{
    ydot[0] = y[1];
    ydot[1] = -y[0];
    if (*neq == 3)
        ydot[2] = -y[2];
}

// A 3 x 3 linear system y' = A y with A = V B V^-1, where B is block
// diagonal: the real eigenvalue -0.5 and the complex pair -0.1 +- 2i. Then
// exp(A t) = V exp(B t) V^-1 in closed form. par[0] records the largest t
// at which the right-hand side has been evaluated.
const double V[3][3] = {{1, 1, 0}, {0, 1, 1}, {0, 0, 1}};
const double V_inv[3][3] = {{1, -1, 1}, {0, 1, -1}, {0, 0, 1}};
const double B[3][3] = {{-0.5, 0, 0}, {0, -0.1, 2}, {0, -2, -0.1}};

struct Matrix3 {
    double a[3][3];
};

Matrix3 product(const double (&x)[3][3], const double (&y)[3][3])
{
    Matrix3 p{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                p.a[i][j] += x[i][k] * y[k][j];
    return p;
}

const Matrix3 A = [] {
    const Matrix3 vb = product(V, B);
    return product(vb.a, V_inv);
}();

void linear3(int*, double* t, double* y, double* ydot, double* par)
{
    par[0] = std::max(par[0], *t);
    for (int i = 0; i < 3; ++i)
        ydot[i] = A.a[i][0] * y[0] + A.a[i][1] * y[1] + A.a[i][2] * y[2];
}

std::vector<double> linear3_exact(double t, const std::vector<double>& y0)
{
    const double e = std::exp(-0.1 * t);
    const double c = e * std::cos(2 * t);
    const double s = e * std::sin(2 * t);
    const double expb[3][3] = {{std::exp(-0.5 * t), 0, 0}, {0, c, s}, {0, -s, c}};
    const Matrix3 ve = product(V, expb);
    const Matrix3 m = product(ve.a, V_inv);
    std::vector<double> y(3, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            y[i] += m.a[i][j] * y0[j];
    return y;
}

// |y_i - exact_i| <= factor * (rtol * |exact|_max + atol) for every component:
// the global error follows the size of the whole solution, not of a
// component that happens to pass through zero.
void expect_within(const std::vector<double>& y, const std::vector<double>& exact, double rtol,
                   double atol, double factor, double t)
{
    double size = 0.0;
    for (double v : exact)
        size = std::max(size, std::fabs(v));
    for (std::size_t i = 0; i < y.size(); ++i)
        EXPECT_LE(std::fabs(y[i] - exact[i]), factor * (rtol * size + atol))
            << "component " << i + 1 << " at t = " << t << ": " << y[i] << " vs " << exact[i];
}

// The global error of a run at tolerance tol stays within this many
// tolerances on these smooth problems.
constexpr double tolerance_factor = 20.0;

TEST_F(LsodaAccuracy, ScalarDecayAndRotationAtManyOutputTimes)
{
    using Exact = std::vector<double> (*)(double);
    struct Case {
        rhs_fn f;
        std::vector<double> y0;
        Exact exact;
    };
    const Case cases[] = {
        {decay, {2.0}, [](double t) { return std::vector<double>{2.0 * std::exp(-0.7 * t)}; }},
        {rotation, {1.0, 0.0}, [](double t) { return std::vector<double>{std::cos(t), -std::sin(t)}; }},
    };
    // One state serves all runs here: one problem at a time.
    for (const Case& c : cases) {
        for (double rtol : {1e-5, 1e-9}) {
            SCOPED_TRACE(rtol);
            const double atol = rtol * 1e-3;
            Problem run(c.f, c.y0, 0.0, rtol, atol);
            for (int k = 1; k <= 40; ++k) {
                const double tout = 0.5 * k;
                run.to(tout);
                ASSERT_EQ(run.istate, 2);
                EXPECT_EQ(run.t, tout);
                expect_within(run.y, c.exact(tout), rtol, atol, tolerance_factor, tout);
            }
        }
    }
}

TEST_F(LsodaAccuracy, ErrorShrinksWithTheTolerance)
{
    // The same rotation at three tolerances: the error at t = 20 must fall
    // with the tolerance, or the step control is not working.
    double previous = 1.0;
    for (double rtol : {1e-4, 1e-7, 1e-10}) {
        Problem run(rotation, {1.0, 0.0}, 0.0, rtol, rtol * 1e-3);
        run.to(20.0);
        ASSERT_EQ(run.istate, 2);
        const double error =
            std::max(std::fabs(run.y[0] - std::cos(20.0)), std::fabs(run.y[1] + std::sin(20.0)));
        EXPECT_LT(error, previous / 50.0) << "rtol " << rtol;
        previous = error;
    }
}

TEST_F(LsodaAccuracy, LinearSystemWithComplexPairAllTasks)
{
    const std::vector<double> y0 = {1.0, -2.0, 0.5};
    const double rtol = 1e-8;
    const double atol = 1e-11;

    // itask 1: interpolated to every output time.
    Problem one(linear3, y0, 0.0, rtol, atol);
    one.par = {0.0};
    for (int k = 1; k <= 60; ++k) {
        const double tout = 0.25 * k;
        one.to(tout);
        ASSERT_EQ(one.istate, 2);
        EXPECT_EQ(one.t, tout);
        expect_within(one.y, linear3_exact(tout, y0), rtol, atol, tolerance_factor, tout);
    }

    // itask 4 with tcrit = 6.3: outputs up to tcrit, and the right-hand side
    // is never evaluated beyond it.
    const double tcrit = 6.3;
    Problem four(linear3, y0, 0.0, rtol, atol);
    four.par = {0.0};
    four.itask = 4;
    four.rwork[0] = tcrit;
    for (int k = 1; k <= 18; ++k) {
        const double tout = 0.35 * k;
        four.to(std::min(tout, tcrit));
        ASSERT_EQ(four.istate, 2);
        expect_within(four.y, linear3_exact(four.t, y0), rtol, atol, tolerance_factor, four.t);
        EXPECT_LE(four.tcur(), tcrit);
        EXPECT_LE(four.par[0], tcrit);
    }
    EXPECT_EQ(four.t, tcrit);

    // itask 5: one step per call, never past tcrit, ending on it exactly.
    Problem five(linear3, y0, 0.0, rtol, atol);
    five.par = {0.0};
    five.itask = 5;
    five.rwork[0] = tcrit;
    int calls = 0;
    while (five.t < tcrit && calls < 10000) {
        const double before = five.t;
        five.to(tcrit);
        ++calls;
        ASSERT_EQ(five.istate, 2);
        EXPECT_GT(five.t, before);
        EXPECT_LE(five.t, tcrit);
        EXPECT_LE(five.par[0], tcrit);
        expect_within(five.y, linear3_exact(five.t, y0), rtol, atol, tolerance_factor, five.t);
    }
    EXPECT_EQ(five.t, tcrit);
    EXPECT_EQ(five.nst(), calls);

    // A given first step beyond tcrit is cut to end on it.
    Problem given(linear3, y0, 0.0, rtol, atol);
    given.par = {0.0};
    given.itask = 4;
    given.iopt = 1;
    given.rwork[0] = tcrit;
    given.rwork[4] = 10.0;
    given.to(tcrit);
    ASSERT_EQ(given.istate, 2);
    EXPECT_EQ(given.t, tcrit);
    EXPECT_LE(given.par[0], tcrit);
    expect_within(given.y, linear3_exact(tcrit, y0), rtol, atol, tolerance_factor, tcrit);
}

// ---- Robertson's stiff chemical kinetics ---------------------------------------------------

void robertson(int*, double*, double* y, double* ydot, double*)
{
    ydot[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    ydot[2] = 3e7 * y[1] * y[1];
    ydot[1] = -ydot[0] - ydot[2];
}

double robertson_partial(const double* y, int i, int j)
{
    const double d[3][3] = {{-0.04, 1e4 * y[2], 1e4 * y[1]},
                            {0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]},
                            {0.0, 6e7 * y[1], 0.0}};
    return d[i][j];
}

void robertson_full_jac(int*, double*, double* y, int*, int*, double* pd, int* nrowpd)
{
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            pd[i + j * *nrowpd] = robertson_partial(y, i, j);
}

int full_jac_calls = 0;

void robertson_counted_jac(int* neq, double* t, double* y, int* ml, int* mu, double* pd,
                           int* nrowpd)
{
    ++full_jac_calls;
    robertson_full_jac(neq, t, y, ml, mu, pd, nrowpd);
}

// Band storage: element (i, j) in row i - j + mu of column j (0-based).
void robertson_band_jac(int*, double*, double* y, int* ml, int* mu, double* pd, int* nrowpd)
{
    for (int j = 0; j < 3; ++j)
        for (int i = std::max(0, j - *mu); i <= std::min(2, j + *ml); ++i)
            pd[(i - j + *mu) + j * *nrowpd] = robertson_partial(y, i, j);
}

// Robertson integrated to t by the classical Runge-Kutta method in long
// double with a fixed step far inside its stability region: an independent
// reference for the early times, where the problem is only mildly stiff.
std::vector<double> robertson_rk4(double t_end, long double h)
{
    auto f = [](const long double* y, long double* d) {
        d[0] = -0.04L * y[0] + 1e4L * y[1] * y[2];
        d[2] = 3e7L * y[1] * y[1];
        d[1] = -d[0] - d[2];
    };
    long double y[3] = {1, 0, 0};
    const long steps = std::lround(t_end / h);
    for (long s = 0; s < steps; ++s) {
        long double k1[3], k2[3], k3[3], k4[3], w[3];
        f(y, k1);
        for (int i = 0; i < 3; ++i) w[i] = y[i] + 0.5L * h * k1[i];
        f(w, k2);
        for (int i = 0; i < 3; ++i) w[i] = y[i] + 0.5L * h * k2[i];
        f(w, k3);
        for (int i = 0; i < 3; ++i) w[i] = y[i] + h * k3[i];
        f(w, k4);
        for (int i = 0; i < 3; ++i) y[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    }
    return {static_cast<double>(y[0]), static_cast<double>(y[1]), static_cast<double>(y[2])};
}

std::vector<double> robertson_outputs()
{
    std::vector<double> times;
    double tout = 0.4;
    for (int k = 0; k <= 11; ++k, tout *= 10.0)
        times.push_back(tout);
    return times;
}

// The solver at very tight tolerances, checked below against published
// values and the Runge-Kutta reference before anything is compared with it.
std::vector<std::vector<double>> robertson_reference(const std::vector<double>& times)
{
    Problem run(robertson, {1.0, 0.0, 0.0}, 0.0, 1e-11, 0.0);
    run.itol = 2;
    run.atol = {1e-17, 1e-21, 1e-17};
    std::vector<std::vector<double>> values;
    for (double tout : times) {
        run.to(tout);
        EXPECT_EQ(run.istate, 2);
        values.push_back(run.y);
    }
    return values;
}

TEST_F(LsodaAccuracy, RobertsonTightReferenceMatchesPublishedAndIndependentValues)
{
    const std::vector<double> times = {0.4, 40.0, 1e11};
    const std::vector<std::vector<double>> ref = robertson_reference(times);

    // Runge-Kutta in long double at t = 0.4 (h = 1e-6: |h * lambda| < 0.01).
    const std::vector<double> rk = robertson_rk4(0.4, 1e-6L);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(ref[0][i], rk[i], 1e-9 * std::fabs(rk[i]) + 1e-15) << "component " << i + 1;

    // Published reference values (Hairer & Wanner at t = 40; the IVP test
    // set of Mazzia et al. at t = 1e11).
    const double at40[3] = {0.7158270687193941, 0.9185534764557338e-05, 0.2841637457458413};
    const double at1e11[3] = {0.2083340149701255e-07, 0.8333360770334713e-13,
                              0.9999999791665050};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(ref[1][i], at40[i], 1e-9 * at40[i]) << "component " << i + 1;
        EXPECT_NEAR(ref[2][i], at1e11[i], 3e-5 * at1e11[i]) << "component " << i + 1;
    }
}

struct JacobianCase {
    int jt;
    jac_fn jac;
    int ml;
    int mu;
};

TEST_F(LsodaAccuracy, RobertsonWithEveryJacobianKindSwitchesToBdf)
{
    const std::vector<double> times = robertson_outputs();
    const std::vector<std::vector<double>> ref = robertson_reference(times);
    const double rtol = 1e-6;
    const std::vector<double> atol = {1e-10, 1e-14, 1e-10};

    // ml = mu = 2 covers the full 3 x 3 matrix, so the band kinds solve the
    // same problem.
    const JacobianCase cases[] = {{1, robertson_full_jac, 0, 0},
                                  {2, nullptr, 0, 0},
                                  {4, robertson_band_jac, 2, 2},
                                  {5, nullptr, 2, 2}};
    for (const JacobianCase& jc : cases) {
        SCOPED_TRACE(jc.jt);
        Problem run(robertson, {1.0, 0.0, 0.0}, 0.0, rtol, 0.0, jc.jt, jc.ml, jc.mu);
        run.jac = jc.jac;
        run.itol = 2;
        run.atol = atol;
        for (std::size_t k = 0; k < times.size(); ++k) {
            run.to(times[k]);
            ASSERT_EQ(run.istate, 2) << "at t = " << times[k];
            EXPECT_EQ(run.t, times[k]);
            for (int i = 0; i < 3; ++i)
                EXPECT_LE(std::fabs(run.y[i] - ref[k][i]),
                          tolerance_factor * (rtol * std::fabs(ref[k][i]) + atol[i]))
                    << "component " << i + 1 << " at t = " << times[k];
            EXPECT_NEAR(run.y[0] + run.y[1] + run.y[2], 1.0, 1e-6);
        }
        EXPECT_GT(run.tswitch(), 0.0);
        EXPECT_LT(run.tswitch(), 0.4);
        EXPECT_EQ(run.last_method(), 2);
        EXPECT_EQ(run.cur_method(), 2);
        EXPECT_GT(run.njevals(), 0);
        std::printf("  jt %d: nst %d, nfevals %d, njevals %d, tswitch %.6g\n", jc.jt, run.nst(),
                    run.nfevals(), run.njevals(), run.tswitch());
    }
}

TEST_F(LsodaAccuracy, RobertsonSwitchIsReportedOnlyWithIxpr)
{
    for (int ixpr : {0, 1}) {
        SCOPED_TRACE(ixpr);
        tovi::test::reset_capture();
        Problem run(robertson, {1.0, 0.0, 0.0}, 0.0, 1e-4, 1e-8);
        run.iopt = 1;
        run.iwork[4] = ixpr;
        run.itask = 2;
        int switch_nst = 0;
        double switch_t = 0.0;
        while (run.t < 1.0) {
            run.to(1.0);
            ASSERT_EQ(run.istate, 2);
            if (switch_nst == 0 && run.cur_method() == 2) {
                switch_nst = run.nst();
                switch_t = run.t;
            }
        }
        ASSERT_GT(switch_nst, 20);  // no switch within the first 20 steps
        EXPECT_EQ(run.tswitch(), switch_t);
        const std::vector<std::string> lines = console_lines_trimmed();
        if (ixpr == 0) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], " lsoda-- a switch to the bdf (stiff) method has occurred");
        EXPECT_EQ(lines[1], "      at t = r1,  tentative step size h = r2,  step nst = i1");
        char nst_line[64];
        std::snprintf(nst_line, sizeof nst_line, "      in above message,  i1 =%10d", switch_nst);
        EXPECT_EQ(lines[2], nst_line);
        EXPECT_EQ(lines[3].rfind("      in above,  r1 =", 0), 0u);
    }
}

TEST_F(LsodaAccuracy, TcritRightAfterASwitchKeepsTheNewMethod)
{
    // The step after a switch to BDF is shortened to meet tcrit. The
    // shortening must not cancel the loading of the BDF coefficients that
    // the switch has asked the step core for.
    auto make = [] {
        Problem p(robertson, {1.0, 0.0, 0.0}, 0.0, 1e-6, 0.0);
        p.itol = 2;
        p.atol = {1e-10, 1e-14, 1e-10};
        p.iopt = 1;
        p.rwork[4] = 1e-6;  // h0 given: the steps do not depend on tout
        return p;
    };
    Problem probe = make();
    probe.itask = 2;
    while (probe.cur_method() != 2) {
        probe.to(1.0);
        ASSERT_EQ(probe.istate, 2);
    }
    const double t_switch = probe.t;
    const double h_next = probe.rwork[11];
    const int order = probe.iwork[14];
    ASSERT_GE(order, 2);  // at order 1 the two families share l_1 = 1

    const double tcrit = t_switch + 0.5 * h_next;
    // l_1 of the BDF formulas of orders 1 to 5 (the Adams values differ
    // from order 2 on: 1/2, 5/12, 3/8, 251/720).
    const double bdf_l1[5] = {1.0, 2.0 / 3.0, 6.0 / 11.0, 12.0 / 25.0, 60.0 / 137.0};
    // itask 5 returns after the switching step, so the next call shortens
    // the step on entry; itask 4 shortens it within the same call, right
    // after the switching step.
    for (int itask : {5, 4}) {
        SCOPED_TRACE(itask);
        tovi::test::fresh_solver_state();
        Problem run = make();
        run.itask = itask;
        run.rwork[0] = tcrit;
        while (run.t < tcrit) {
            run.to(tcrit);
            ASSERT_EQ(run.istate, 2);
        }
        EXPECT_EQ(run.t, tcrit);
        EXPECT_EQ(run.tswitch(), t_switch);
        ASSERT_EQ(run.last_method(), 2);
        EXPECT_NEAR(tovi::test::solver_ls().coef0, bdf_l1[run.iwork[13] - 1], 1e-15);
    }

    // And the integration goes on as well as without the stop.
    const std::vector<double> times = robertson_outputs();
    const std::vector<std::vector<double>> ref = robertson_reference(times);
    tovi::test::fresh_solver_state();
    Problem go_on = make();
    go_on.itask = 5;
    go_on.rwork[0] = tcrit;
    while (go_on.t < tcrit)
        go_on.to(tcrit);
    go_on.itask = 1;
    go_on.to(times.back());
    ASSERT_EQ(go_on.istate, 2);
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(std::fabs(go_on.y[i] - ref.back()[i]),
                  tolerance_factor * (1e-6 * std::fabs(ref.back()[i]) + go_on.atol[i]));
}

TEST_F(LsodaAccuracy, Istate3ChangesTheJacobianKindWhileBdfIsInForce)
{
    const std::vector<double> times = robertson_outputs();
    const std::vector<std::vector<double>> ref = robertson_reference(times);
    Problem run(robertson, {1.0, 0.0, 0.0}, 0.0, 1e-6, 0.0, 2);
    run.itol = 2;
    run.atol = {1e-10, 1e-14, 1e-10};
    run.to(times[0]);
    ASSERT_EQ(run.istate, 2);
    ASSERT_EQ(run.cur_method(), 2);

    // From difference quotients to the user's Jacobian.
    full_jac_calls = 0;
    run.istate = 3;
    run.jt = 1;
    run.jac = robertson_counted_jac;
    const int njevals = run.njevals();
    for (std::size_t k = 1; k < times.size(); ++k) {
        run.to(times[k]);
        ASSERT_EQ(run.istate, 2);
        run.istate = 2;
        for (int i = 0; i < 3; ++i)
            EXPECT_LE(std::fabs(run.y[i] - ref[k][i]),
                      tolerance_factor * (1e-6 * std::fabs(ref[k][i]) + run.atol[i]))
                << "component " << i + 1 << " at t = " << times[k];
    }
    EXPECT_EQ(full_jac_calls, run.njevals() - njevals);
    EXPECT_GT(full_jac_calls, 0);
}

// ---- Non-stiff: the Arenstorf orbit -----------------------------------------------------

// The restricted three-body problem in the rotating frame, with the initial
// values of Arenstorf's periodic orbit (moon mass fraction 0.012277471).
void arenstorf(int*, double*, double* y, double* ydot, double*)
{
    const double mu = 0.012277471;
    const double earth = 1.0 - mu;
    const double d1 = std::pow((y[0] + mu) * (y[0] + mu) + y[1] * y[1], 1.5);
    const double d2 = std::pow((y[0] - earth) * (y[0] - earth) + y[1] * y[1], 1.5);
    ydot[0] = y[2];
    ydot[1] = y[3];
    ydot[2] = y[0] + 2.0 * y[3] - earth * (y[0] + mu) / d1 - mu * (y[0] - earth) / d2;
    ydot[3] = y[1] - 2.0 * y[2] - earth * y[1] / d1 - mu * y[1] / d2;
}

TEST_F(LsodaAccuracy, ArenstorfOrbitClosesAfterOnePeriod)
{
    const double period = 17.0652165601579625588917206249;
    const std::vector<double> y0 = {0.994, 0.0, 0.0, -2.00158510637908252240537862224};
    Problem run(arenstorf, y0, 0.0, 1e-10, 1e-12);
    for (int k = 1; k <= 20; ++k) {
        run.to(period * k / 20.0);
        ASSERT_EQ(run.istate, 2);
    }
    // The orbit amplifies errors strongly at its close approach to the
    // earth, hence a bound well above the tolerance.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(run.y[i], y0[i], 1e-5) << "component " << i + 1;
}

TEST_F(LsodaAccuracy, NonStiffOscillatorStaysWithAdams)
{
    // 32 periods of a rotation, whose Lipschitz constant is 1. atol = rtol
    // keeps the weights of the two components within a factor 2 of each
    // other: the Lipschitz estimate is formed in the weighted norm, and a
    // component whose weight collapses as it passes zero (atol << rtol)
    // would make even this problem look stiff for a step.
    for (double rtol : {1e-4, 1e-7, 1e-10}) {
        SCOPED_TRACE(rtol);
        Problem run(rotation, {1.0, 0.0}, 0.0, rtol, rtol);
        for (int k = 1; k <= 200; ++k) {
            run.to(k);
            ASSERT_EQ(run.istate, 2);
            ASSERT_EQ(run.last_method(), 1) << "at t = " << k;
            ASSERT_EQ(run.cur_method(), 1) << "at t = " << k;
        }
        EXPECT_EQ(run.tswitch(), 0.0);
        EXPECT_EQ(run.njevals(), 0);
    }
}

// ---- Continuation -------------------------------------------------------------------------

TEST_F(LsodaAccuracy, OneCallAndManyCallsGiveTheSameAnswer)
{
    // With h0 given, the steps do not depend on where the outputs are, so
    // stopping along the way must not change anything.
    const std::vector<double> y0 = {1.0, -2.0, 0.5};
    auto make = [&] {
        Problem run(linear3, y0, 0.0, 1e-7, 1e-10);
        run.par = {0.0};
        run.iopt = 1;
        run.rwork[4] = 1e-4;
        return run;
    };
    Problem single = make();
    single.to(10.0);
    ASSERT_EQ(single.istate, 2);

    Problem many = make();
    for (int k = 1; k <= 10; ++k) {
        many.to(k);
        ASSERT_EQ(many.istate, 2);
    }

    Problem stepped = make();
    stepped.itask = 2;
    while (stepped.t < 10.0) {
        stepped.to(10.0);
        ASSERT_EQ(stepped.istate, 2);
    }
    stepped.itask = 1;
    stepped.to(10.0);
    ASSERT_EQ(stepped.istate, 2);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(many.y[i], single.y[i]);
        EXPECT_EQ(stepped.y[i], single.y[i]);
    }
    EXPECT_EQ(many.nst(), single.nst());
    EXPECT_EQ(stepped.nst(), single.nst());
    expect_within(single.y, linear3_exact(10.0, y0), 1e-7, 1e-10, tolerance_factor, 10.0);
}

TEST_F(LsodaAccuracy, Istate3WithFewerEquationsGoesOnWithTheRest)
{
    Problem run(rotation_and_decay, {1.0, 0.0, 1.0}, 0.0, 1e-9, 1e-9);
    run.to(5.0);
    ASSERT_EQ(run.istate, 2);
    expect_within(run.y, {std::cos(5.0), -std::sin(5.0), std::exp(-5.0)}, 1e-9, 1e-9,
                  tolerance_factor, 5.0);

    // The decay is dropped: the solver goes on with the first two equations
    // and leaves the third value alone.
    run.neq = 2;
    run.istate = 3;
    run.y[2] = -42.0;
    for (int k = 6; k <= 12; ++k) {
        run.to(k);
        ASSERT_EQ(run.istate, 2);
        run.istate = 2;
        expect_within({run.y[0], run.y[1]}, {std::cos(k), -std::sin(k)}, 1e-9, 1e-9,
                      tolerance_factor, k);
    }
    EXPECT_EQ(run.y[2], -42.0);
}

TEST_F(LsodaAccuracy, ToutInsideTheLastStepIsInterpolatedWithoutStepping)
{
    Problem run(rotation, {1.0, 0.0}, 0.0, 1e-9, 1e-12);
    run.itask = 2;
    for (int k = 0; k < 30; ++k)
        run.to(100.0);
    ASSERT_EQ(run.istate, 2);
    const double tcur = run.t;
    const double tprev = tcur - run.rwork[10];  // tcur - hu
    const int nst = run.nst();
    const int nfevals = run.nfevals();

    run.itask = 1;
    const double tout = 0.5 * (tprev + tcur);
    run.to(tout);
    ASSERT_EQ(run.istate, 2);
    EXPECT_EQ(run.t, tout);
    EXPECT_EQ(run.nst(), nst);
    EXPECT_EQ(run.nfevals(), nfevals);
    EXPECT_EQ(run.tcur(), tcur);
    expect_within(run.y, {std::cos(tout), -std::sin(tout)}, 1e-9, 1e-12, tolerance_factor, tout);

    // itask 3 returns the solution at tcur itself once tout is reached.
    run.itask = 3;
    run.to(tout);
    ASSERT_EQ(run.istate, 2);
    EXPECT_EQ(run.t, tcur);
    EXPECT_EQ(run.nst(), nst);
}

// A call that shortens h for tcrit and then stops on the step limit leaves h
// cut while the history is still scaled by the step before. Interpolating
// inside the last step afterwards must use the history's own scale.
TEST_F(LsodaAccuracy, InterpolationAfterATcritCutThatWasNeverStepped)
{
    Problem run(decay, {1.0}, 0.0, 1e-8, 1e-10);
    run.to(1.0);
    ASSERT_EQ(run.istate, 2);

    // One step more at most, towards a tcrit just beyond it: the step is
    // taken, the next one is cut short of tcrit, and the step limit ends the
    // call before that cut step is tried.
    const double hnext = run.rwork[11];
    run.iopt = 1;
    run.iwork[5] = 1;  // mxstep
    run.itask = 4;
    const double tcrit = run.tcur() + 1.3 * hnext;
    run.rwork[0] = tcrit;
    run.istate = 3;
    run.to(tcrit);
    ASSERT_EQ(run.istate, -1);
    ASSERT_NE(run.rwork[11], run.rwork[10]) << "h was not cut for tcrit";

    const double tcur = run.tcur();
    const double tout = tcur - 0.5 * run.rwork[10];  // inside the last step
    run.itask = 1;
    run.istate = 2;
    tovi::test::reset_capture();
    run.to(tout);
    ASSERT_EQ(run.istate, 2);
    EXPECT_EQ(run.t, tout);
    expect_within(run.y, {std::exp(-0.7 * tout)}, 1e-8, 1e-10, tolerance_factor, tout);
}

TEST_F(LsodaAccuracy, IntegratesBackwardInTime)
{
    Problem run(decay, {1.0}, 3.0, 1e-9, 1e-12);
    for (double tout : {2.0, 1.0, 0.0, -2.0}) {
        run.to(tout);
        ASSERT_EQ(run.istate, 2);
        EXPECT_EQ(run.t, tout);
        expect_within(run.y, {std::exp(-0.7 * (tout - 3.0))}, 1e-9, 1e-12, tolerance_factor,
                      tout);
    }
    EXPECT_LT(run.rwork[10], 0.0);  // hu carries the direction
}

}  // namespace
