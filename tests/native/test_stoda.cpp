// The step core and the method switching, observed through lsoda_ taking one
// step per call (itask 2): the optional outputs after each step, the rhs-call
// counts, and the state blocks.
//
// Most problems are y' = -k(t) (y - c(t)) + c'(t) for c = cos and c = sin.
// Their solution is (cos t, sin t) from (1, 0) whatever k is, so k sets the
// stiffness alone: the Adams methods are held to |h| k below their stability
// bound while BDF is not.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "solver/solver.h"
#include "solver_binding.h"

namespace {

using tovi::test::solver_ls;
using tovi::test::solver_lsa;

// fparam of relax_rhs: k(t) = 0 before onset, k_level from there on, times
// 10^(bump_log * sin(pi t / bump_period)) when bump_period > 0.
enum RelaxParam {
    k_level,
    onset,
    bump_log,
    bump_period,
    relax_param_count
};

double stiffness_at(double t, const double* p)
{
    if (t < p[onset])
        return 0.0;
    double k = p[k_level];
    if (p[bump_period] > 0.0)
        k *= std::pow(10.0, p[bump_log] * std::sin(M_PI * t / p[bump_period]));
    return k;
}

extern "C" void relax_rhs(int*, double* t, double* y, double* ydot, double* p)
{
    const double k = stiffness_at(*t, p);
    ydot[0] = -k * (y[0] - std::cos(*t)) - std::sin(*t);
    ydot[1] = -k * (y[1] - std::sin(*t)) + std::cos(*t);
}

// The Jacobian of relax_rhs, diag(-k), for jt 1. It is not handed fparam, so
// the test that uses it points relax_jac_param at its parameters.
const double* relax_jac_param = nullptr;

extern "C" void relax_jac(int*, double* t, double*, int*, int*, double* pd, int* nrowpd)
{
    const double k = stiffness_at(*t, relax_jac_param);
    pd[0] = -k;
    pd[*nrowpd + 1] = -k;
}

// fparam of kick_rhs: y' = cos t, until jump is set; from then on, for
// t >= from, y' = jump (constant) or jump * sqrt(t - from) (no bounded
// derivative at from).
enum KickParam {
    jump,
    from,
    kick_shape,
    kick_param_count
};
enum KickShape {
    constant_shape = 0,
    sqrt_shape = 1
};

extern "C" void kick_rhs(int*, double* t, double*, double* ydot, double* p)
{
    if (p[jump] == 0.0 || *t < p[from])
        ydot[0] = std::cos(*t);
    else
        ydot[0] = p[jump] * (p[kick_shape] == sqrt_shape ? std::sqrt(*t - p[from]) : 1.0);
}

extern "C" void zero_rhs(int* neq, double*, double*, double* ydot, double*)
{
    for (int i = 0; i < *neq; ++i)
        ydot[i] = 0.0;
}

// What lsoda_ reports after one step.
struct Step {
    int istate;
    int nst;
    double t;
    double hu;
    double hnext;
    int order;        // of the step just taken
    int next_order;   // to be tried next
    int method;       // of the step just taken
    int next_method;  // to be used next
    int nfevals;
    int njevals;
};

// One problem from t = 0, stepped through the exported boundary with itask 2 and tol as both
// tolerances. Steps go on past tout; it only sets the scale of the first
// step.
class Integration {
public:
    Integration(rhs_fn f, std::vector<double> y0, double tol, std::vector<double> param,
                double tout, int jt = 2, jac_fn jac = nullptr)
        : f_(f), jac_(jac), neq_(static_cast<int>(y0.size())), jt_(jt), rtol_(tol), atol_(tol),
          tout_(tout), y(std::move(y0)), param(std::move(param))
    {
        const tovi::WorkLengths need = tovi::work_lengths(neq_, neq_, jt_, 0, 0, 12, 5);
        lrw_ = need.lenrw;
        liw_ = need.leniw;
        rwork_.assign(lrw_, 0.0);
        iwork_.assign(liw_, 0);
    }

    // Optional inputs; any of them makes the run use iopt 1.
    void set_hmax(double hmax)
    {
        iopt_ = 1;
        rwork_[5] = hmax;
    }
    void set_hmin(double hmin)
    {
        iopt_ = 1;
        rwork_[6] = hmin;
    }
    void set_mxordn(int order)
    {
        iopt_ = 1;
        iwork_[7] = order;
    }
    void set_mxords(int order)
    {
        iopt_ = 1;
        iwork_[8] = order;
    }

    // Continue after changing optional inputs.
    void changed_inputs() { istate_ = 3; }

    Step step()
    {
        int itask = 2;
        int itol = 1;
        tovi::test::exported_lsoda(f_, &neq_, y.data(), &t, &tout_, &itol, &rtol_, &atol_,
                                   &itask, &istate_, &iopt_, rwork_.data(), &lrw_,
                                   iwork_.data(), &liw_, jac_, &jt_, param.data());
        return {istate_, iwork_[10], t, rwork_[10], rwork_[11], iwork_[13],
                iwork_[14], iwork_[18], iwork_[19], iwork_[11], iwork_[12]};
    }

    // Steps until t reaches t_end or max_steps have been taken; every step
    // must succeed.
    std::vector<Step> run(double t_end, int max_steps = 20000)
    {
        std::vector<Step> steps;
        while (t < t_end && static_cast<int>(steps.size()) < max_steps) {
            steps.push_back(step());
            if (steps.back().istate != 2) {
                ADD_FAILURE() << "istate " << steps.back().istate << " at t = " << t;
                break;
            }
        }
        return steps;
    }

    double tswitch() const { return rwork_[14]; }

private:
    rhs_fn f_;
    jac_fn jac_;
    int neq_;
    int jt_;
    double rtol_;
    double atol_;
    double tout_;
    int istate_ = 1;
    int iopt_ = 0;
    int lrw_ = 0;
    int liw_ = 0;
    std::vector<double> rwork_;
    std::vector<int> iwork_;

public:
    std::vector<double> y;
    double t = 0.0;
    std::vector<double> param;
};

std::vector<double> relax_param(double level, double start = -1.0, double peak_log = 0.0,
                                double period = 0.0)
{
    std::vector<double> p(relax_param_count);
    p[k_level] = level;
    p[onset] = start;
    p[bump_log] = peak_log;
    p[bump_period] = period;
    return p;
}

// The steps after which the method changed.
std::vector<Step> switches(const std::vector<Step>& steps)
{
    std::vector<Step> found;
    for (const Step& s : steps)
        if (s.next_method != s.method)
            found.push_back(s);
    return found;
}

// rhs calls spent on step i (its retries included).
int rhs_calls(const std::vector<Step>& steps, std::size_t i, int nfevals_before)
{
    return steps[i].nfevals - (i == 0 ? nfevals_before : steps[i - 1].nfevals);
}

// ---- The first step ----------------------------------------------------------

TEST(StepCoreStart, FirstStepKnowsTheErrorConstantsOfBothFamilies)
{
    // Left over from earlier problems, or never set: poison them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double& c : solver_lsa().adams_err_coef)
        c = nan;
    for (double& c : solver_lsa().bdf_err_coef)
        c = nan;

    Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1.0), 10.0);
    const Step first = run.step();
    ASSERT_EQ(first.istate, 2);
    ASSERT_EQ(first.method, 1);

    // test(2, q) * l_(q+1) of each order, as exact fractions.
    const double adams[6] = {2.0, 6.0, 4.0, 30.0 / 19.0, 4.0 / 9.0, 84.0 / 863.0};
    for (int q = 1; q <= 6; ++q)
        EXPECT_NEAR(solver_lsa().adams_err_coef[q - 1], adams[q - 1], 1e-14 * adams[q - 1]) << q;
    for (int q = 7; q <= 12; ++q) {
        EXPECT_TRUE(std::isfinite(solver_lsa().adams_err_coef[q - 1])) << q;
        EXPECT_GT(solver_lsa().adams_err_coef[q - 1], 0.0) << q;
    }
    const double bdf[5] = {2.0, 1.5, 2.0 / 3.0, 5.0 / 24.0, 1.0 / 20.0};
    for (int q = 1; q <= 5; ++q)
        EXPECT_NEAR(solver_lsa().bdf_err_coef[q - 1], bdf[q - 1], 1e-14 * bdf[q - 1]) << q;

    // The Adams tables are the ones left loaded: Adams order 2 is the
    // trapezoidal rule, l = (1/2, 1, 1/2), error test constant 12.
    EXPECT_DOUBLE_EQ(tovi::coef_table(solver_ls(), 1, 2), 0.5);
    EXPECT_DOUBLE_EQ(tovi::coef_table(solver_ls(), 3, 2), 0.5);
    EXPECT_DOUBLE_EQ(tovi::test_table(solver_ls(), 2, 2), 12.0);
}

// ---- Switching ------------------------------------------------------------------

TEST(StepCoreSwitching, StiffFromTheStartSwitchesAtTheFirstStepAllowed)
{
    // |h| k is held at the Adams stability bound from the first steps on, so
    // the only thing that delays the switch is the 20-step wait.
    Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1e4), 10.0);
    const std::vector<Step> steps = run.run(10.0);
    const std::vector<Step> found = switches(steps);
    ASSERT_FALSE(found.empty());
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(steps[i].method, 1) << "step " << i + 1;
        EXPECT_EQ(steps[i].next_method, 1) << "step " << i + 1;
    }
    EXPECT_EQ(found[0].nst, 21);
    EXPECT_EQ(found[0].next_method, 2);
    EXPECT_EQ(found.size(), 1u);

    // Under Adams, |h| k could not exceed 0.575 (the largest stability
    // bound); BDF gets to the end in a few hundred steps where Adams would
    // need 10 / (0.575 / 1e4), about 170000.
    EXPECT_LT(steps.size(), 1000u);
    EXPECT_NEAR(run.y[0], std::cos(run.t), 1e-4);
    EXPECT_NEAR(run.y[1], std::sin(run.t), 1e-4);
}

TEST(StepCoreSwitching, RisingAndFallingStiffnessSwitchesThereAndBack)
{
    // k = 10^(4 sin(pi t / 10)): 1 at t = 0 and t = 10, 10^4 in the middle,
    // below 1 after t = 10. On the way back the Adams order is the BDF order
    // cut to the Adams limit; with mxordn 3 the Adams error is measured on
    // history column 5 (the scaled fourth derivative).
    struct Case {
        int mxordn;  // 0: the default 12
        int adams_cap;
    };
    for (const Case c : {Case{0, 12}, Case{3, 3}}) {
        SCOPED_TRACE(c.mxordn);
        Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1.0, -1.0, 4.0, 10.0), 10.0);
        if (c.mxordn > 0)
            run.set_mxordn(c.mxordn);
        const std::vector<Step> steps = run.run(12.0);
        const std::vector<Step> found = switches(steps);
        ASSERT_GE(found.size(), 2u);
        EXPECT_EQ(found[0].next_method, 2);
        EXPECT_EQ(found[1].next_method, 1);
        EXPECT_GE(found[0].nst, 21);
        for (std::size_t i = 1; i < found.size(); ++i)
            EXPECT_GE(found[i].nst - found[i - 1].nst, 21) << "switch " << i;

        // Back to Adams: the order is kept, cut to the Adams limit; in the
        // capped case the BDF order was above the limit.
        const Step& back = found[1];
        EXPECT_EQ(back.next_order, std::min(back.order, c.adams_cap));
        if (c.mxordn > 0) {
            EXPECT_GT(back.order, c.adams_cap);
        }
        for (const Step& s : steps)
            EXPECT_LE(s.order, s.method == 1 ? c.adams_cap : 5) << "step " << s.nst;
        EXPECT_NEAR(run.y[0], std::cos(run.t), 1e-4);
        EXPECT_NEAR(run.y[1], std::sin(run.t), 1e-4);
    }
}

TEST(StepCoreSwitching, SwitchSetsTheIterationKindAndTheSwitchTime)
{
    // jt 1 with the exact Jacobian: BDF uses Newton iteration of kind 1,
    // Adams functional iteration.
    Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1.0, -1.0, 4.0, 10.0), 10.0, 1,
                    relax_jac);
    relax_jac_param = run.param.data();
    int switches_seen = 0;
    while (run.t < 12.0) {
        const Step s = run.step();
        ASSERT_EQ(s.istate, 2);
        EXPECT_EQ(solver_ls().iteration, s.next_method == 1 ? 0 : 1) << "step " << s.nst;
        if (s.next_method != s.method) {
            ++switches_seen;
            EXPECT_EQ(run.tswitch(), s.t);
            EXPECT_EQ(solver_lsa().switch_wait, 20);
        }
    }
    EXPECT_GE(switches_seen, 2);
}

// Stiffness that appears at t = 1 while Adams runs at a high order.
TEST(StepCoreSwitching, AdamsAboveOrderFiveWaitsForTheOrderToDrop)
{
    Integration run(relax_rhs, {1.0, 0.0}, 1e-11, relax_param(1e5, 1.0), 3.0);
    const std::vector<Step> steps = run.run(1.01);

    // The test runs after every step once 20 have passed; it must not have
    // switched from any step of order 6 or more taken under stiffness.
    int stiff_high_order_steps = 0;
    for (const Step& s : steps)
        if (s.method == 1 && s.nst > 20 && s.t > 1.0 && s.order > 5)
            ++stiff_high_order_steps;
    EXPECT_GE(stiff_high_order_steps, 5);

    const std::vector<Step> found = switches(steps);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].next_method, 2);
    EXPECT_EQ(found[0].order, 5);
}

TEST(StepCoreSwitching, RoundoffLevelErrorAtTheStabilityBoundSwitchesWithRatioTwo)
{
    // At tolerance 1e-11 the error of the stability-limited Adams steps is
    // below the roundoff floor, so the error ratios mean nothing; that the
    // steps are cut to the stability bound is the sign of stiffness, and the
    // switch promises only a doubling of h.
    Integration run(relax_rhs, {1.0, 0.0}, 1e-11, relax_param(1e5, 1.0), 3.0);
    const std::vector<Step> steps = run.run(1.01);
    const std::vector<Step> found = switches(steps);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].next_order, found[0].order);
    EXPECT_EQ(found[0].hnext, 2.0 * found[0].hu);
}

TEST(StepCoreSwitching, BdfOrderAtTheSwitchIsCappedByMxords)
{
    // Tolerance 1e-7 reaches Adams order 5 before the stiffness at t = 1. With
    // mxords 2 the BDF error is measured on history column 4.
    struct Case {
        int mxords;  // 0: the default 5
        int expected_order;
    };
    for (const Case c : {Case{0, 5}, Case{2, 2}}) {
        SCOPED_TRACE(c.mxords);
        Integration run(relax_rhs, {1.0, 0.0}, 1e-7, relax_param(1e5, 1.0), 3.0);
        if (c.mxords > 0)
            run.set_mxords(c.mxords);
        const std::vector<Step> steps = run.run(3.0);
        const std::vector<Step> found = switches(steps);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].order, 5);
        EXPECT_EQ(found[0].next_order, c.expected_order);
        for (const Step& s : steps) {
            if (s.method == 2) {
                EXPECT_LE(s.order, c.expected_order) << "step " << s.nst;
            }
        }
        EXPECT_NEAR(run.y[0], std::cos(run.t), 1e-5);
    }
}

// ---- Corrector -------------------------------------------------------------------

TEST(StepCoreCorrector, AdamsNeverAcceptsTheFirstIterateAboveTheRoundoffFloor)
{
    // f = 0: the first correction is exactly zero, at the floor, and each
    // step costs one rhs call.
    {
        Integration run(zero_rhs, {1.0, -2.0}, 1e-6, {}, 1.0);
        const std::vector<Step> steps = run.run(1e30, 15);
        ASSERT_EQ(steps.size(), 15u);
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(rhs_calls(steps, i, 1), 1) << "step " << steps[i].nst;
    }
    // A nonstiff problem: at least one more iterate on every step.
    {
        Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1.0), 20.0);
        const int before = 1;  // the driver's initial rhs call
        const std::vector<Step> steps = run.run(20.0);
        ASSERT_GT(steps.size(), 30u);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ASSERT_EQ(steps[i].method, 1);
            EXPECT_GE(rhs_calls(steps, i, before), 2) << "step " << steps[i].nst;
        }
    }
}

TEST(StepCoreCorrector, BdfAcceptsTheFirstNewtonIterate)
{
    // A linear problem with its exact Jacobian: once the Newton matrix is
    // current, one Newton iterate solves the corrector equation and BDF steps
    // cost a single rhs call. Adams steps still take at least two.
    Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1e4), 10.0, 1, relax_jac);
    relax_jac_param = run.param.data();
    const std::vector<Step> steps = run.run(10.0);
    int single_call_bdf_steps = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const int calls = rhs_calls(steps, i, 1);
        const int jacobians = steps[i].njevals - (i == 0 ? 0 : steps[i - 1].njevals);
        if (steps[i].method == 1)
            EXPECT_GE(calls, 2) << "step " << steps[i].nst;
        else if (calls == 1 && jacobians == 0)
            ++single_call_bdf_steps;
    }
    EXPECT_GT(single_call_bdf_steps, 10);
}

TEST(StepCoreCorrector, DivergingIterationQuartersTheStepUntilItGivesUp)
{
    // Between two steps k jumps to 1e12: functional iteration with |h k l1|
    // far above 1 diverges (each second iterate more than doubles the first),
    // so every attempt costs two rhs calls and fails; h is quartered until ten
    // failures, or until it reaches hmin.
    struct Case {
        double hmin_factor;  // hmin as a fraction of the h tried first; 0: none
        int attempts;
        double h_factor;  // the h of the last attempt over the first
    };
    for (const Case c : {Case{0.0, 10, std::ldexp(1.0, -18)},
                         Case{std::ldexp(1.0, -7), 5, std::ldexp(1.0, -7)}}) {
        SCOPED_TRACE(c.hmin_factor);
        Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(0.0), 10.0);
        Step last{};
        for (int i = 0; i < 30; ++i)
            last = run.step();
        ASSERT_EQ(last.istate, 2);
        ASSERT_EQ(last.next_method, 1);

        run.param[k_level] = 1e12;
        run.param[onset] = last.t;
        if (c.hmin_factor > 0.0) {
            run.set_hmin(c.hmin_factor * last.hnext);
            run.changed_inputs();
        }
        const Step failed = run.step();
        EXPECT_EQ(failed.istate, -5);
        EXPECT_EQ(solver_ls().step_flag, -2);
        EXPECT_EQ(failed.nst, last.nst);
        EXPECT_EQ(failed.t, last.t);
        EXPECT_EQ(failed.nfevals - last.nfevals, 2 * c.attempts);
        EXPECT_EQ(failed.hnext, c.h_factor * last.hnext);
    }
}

// ---- Error test --------------------------------------------------------------------

TEST(StepCoreErrorTest, RepeatedFailuresRestartAtOrderOneFromAFreshDerivative)
{
    // Between two steps f changes, so the derivative columns of the history
    // are wrong. f does not depend on y: every attempt converges on its second
    // iterate (two rhs calls). Two failures cut h through the order choice;
    // the third drops to order 1 and rebuilds column 2 from one fresh rhs
    // call.
    //  - f constant: order 1 with the rebuilt history is exact; the next
    //    attempt's first correction is zero, at the roundoff floor, so it
    //    passes on one call: 3 failed attempts + 1 fresh call + 1 = 8 calls.
    //  - f growing like sqrt(t - from): no polynomial history fits, and the
    //    tenth failure ends the call: 10 attempts + 7 fresh calls (failures
    //    3 to 9) = 27 calls.
    struct Case {
        KickShape shape;
        double jump;
        int istate;
        int calls;
    };
    for (const Case c : {Case{constant_shape, 1e6, 2, 8}, Case{sqrt_shape, 1e30, -4, 27}}) {
        SCOPED_TRACE(c.shape);
        Integration run(kick_rhs, {0.0}, 1e-8, std::vector<double>(kick_param_count, 0.0), 10.0);
        Step last{};
        // High enough that the order choices of the first two failures cannot
        // bring it down to 1 on their own.
        while (last.nst < 100 && last.next_order < 5)
            last = run.step();
        ASSERT_EQ(last.istate, 2);
        ASSERT_GE(last.next_order, 5);
        const double y_before = run.y[0];

        run.param[jump] = c.jump;
        run.param[from] = last.t;
        run.param[kick_shape] = c.shape;
        const Step kicked = run.step();
        EXPECT_EQ(kicked.istate, c.istate);
        EXPECT_EQ(kicked.nfevals - last.nfevals, c.calls);
        if (c.istate == 2) {
            EXPECT_EQ(kicked.order, 1);
            // order_wait 5 from the restart, less this step.
            EXPECT_EQ(solver_ls().order_wait, 4);
            const double expected = y_before + c.jump * (kicked.t - last.t);
            EXPECT_NEAR(run.y[0], expected, 1e-12 * std::fabs(expected));
        } else {
            EXPECT_EQ(solver_ls().step_flag, -1);
            EXPECT_EQ(kicked.t, last.t);
            // Undoing the prediction restores the history up to roundoff.
            EXPECT_NEAR(run.y[0], y_before, 1e-14);
        }
    }
}

// ---- Step size --------------------------------------------------------------------------

TEST(StepCoreStepSize, SuccessfulStepsChangeHByTenPercentOrNotAtAll)
{
    // A change of h after a successful step is made only when it is worth
    // 10 % or more; under BDF h is then kept exactly or grown by at least a
    // factor 1.1, never shrunk. Adams steps held back by the stability bound
    // are exempt: there h follows the bound, down by less than 10 % as k
    // rises.
    Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1.0, -1.0, 4.0, 10.0), 10.0);
    const std::vector<Step> steps = run.run(12.0);
    int bdf_steps = 0;
    int small_adams_cuts = 0;
    for (const Step& s : steps) {
        if (s.next_method != s.method)
            continue;
        const double ratio = s.hnext / s.hu;
        if (s.method == 2) {
            ++bdf_steps;
            EXPECT_TRUE(ratio == 1.0 || ratio >= 1.1) << "step " << s.nst << " ratio " << ratio;
        } else if (ratio >= 0.9 && ratio < 1.0) {
            ++small_adams_cuts;
        }
    }
    EXPECT_GT(bdf_steps, 100);
    EXPECT_GT(small_adams_cuts, 10);
}

TEST(StepCoreStepSize, HmaxBoundsEveryStepUnderBothMethods)
{
    const double hmax = 0.02;
    Integration run(relax_rhs, {1.0, 0.0}, 1e-6, relax_param(1.0, -1.0, 4.0, 10.0), 10.0);
    run.set_hmax(hmax);
    const std::vector<Step> steps = run.run(10.0);
    ASSERT_GE(switches(steps).size(), 2u);
    int at_bound[3] = {0, 0, 0};
    for (const Step& s : steps) {
        EXPECT_LE(std::fabs(s.hu), hmax * (1.0 + 1e-12)) << "step " << s.nst;
        EXPECT_LE(std::fabs(s.hnext), hmax * (1.0 + 1e-12)) << "step " << s.nst;
        if (std::fabs(s.hu) >= hmax * (1.0 - 1e-12))
            ++at_bound[s.method];
    }
    // The bound is what holds the step back, under Adams and under BDF.
    EXPECT_GT(at_bound[1], 10);
    EXPECT_GT(at_bound[2], 10);
}

}  // namespace
