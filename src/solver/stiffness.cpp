// Stiffness detection: after a successful step, would the other method family
// allow a clearly larger step?
//
// Both directions estimate, from the error data of the step just taken, the
// step ratio each family could use at the present accuracy. The Adams ratio
// is further limited by the stability bound, with the Lipschitz constant
// estimated from corrector convergence rates (under Adams) or from the norm
// of the last Jacobian (under BDF). A switch must promise a step larger by
// switch_ratio, so that the methods do not alternate on a problem that sits
// near the border.

#include <algorithm>
#include <cmath>

#include "solver/solver.h"
#include "solver/stability.h"

namespace tovi {

namespace {

// The step ratio an order can take when its error measure is d and its
// exponent 1/(order + 1): the same safety factor 1.2 as the step core's
// keep-the-order ratio, and a tiny term that keeps the ratio finite at d = 0.
double ratio_for(double d, double exponent)
{
    return 1.0 / (1.2 * std::pow(d, exponent) + 0.0000012);
}

// Takes over the other family at the given order for the next step.
void switch_method(const SolverState& st, int method, int iteration, int order)
{
    st.lsa->switch_wait = 20;
    st.ls->cur_method = method;
    st.ls->iteration = iteration;
    st.lsa->lipschitz_last = 0.0;
    st.ls->cur_order = order;
    st.ls->coef_len = order + 1;
}

// Adams in force: is the problem stiff enough for BDF?
bool test_adams_to_bdf(const SolverState& st, double err_ratio, double pred_norm,
                       const double* yh, int nyh, const double* ewt, double* step_ratio)
{
    const ls0001_block& s = *st.ls;
    const lsa001_block& a = *st.lsa;
    const int q = s.cur_order;
    // BDF has no orders above 5; the order has to come down first.
    if (q > 5)
        return false;

    // With the error at roundoff level, or no Lipschitz estimate, the ratios
    // say nothing. A step held back by the stability bound is then the only
    // sign of stiffness, and a modest doubling is all that is promised.
    if (err_ratio <= 100.0 * pred_norm * s.unit_roundoff || a.lipschitz_est == 0.0) {
        if (a.hlimited_flag != 1)
            return false;
        *step_ratio = 2.0;
        switch_method(st, 2, a.jac_type, std::min(q, a.mxords));
        return true;
    }

    const double exponent = 1.0 / s.coef_len;
    double rho_adams = ratio_for(err_ratio, exponent);
    const double stiffness = a.lipschitz_last * std::fabs(s.h);
    const double rho_stable =
        stiffness * rho_adams > 0.00001 ? adams_stab(q) / stiffness : 2.0 * rho_adams;
    rho_adams = std::min(rho_adams, rho_stable);

    int bdf_order = q;
    double rho_bdf = 0.0;
    if (q > a.mxords) {
        // The BDF order is capped: its error is measured directly on the
        // history column of the derivative that order leaves out.
        bdf_order = a.mxords;
        const double d = vmnorm(s.n_eq, history_column(yh, nyh, a.mxords + 2), ewt) /
                         a.bdf_err_coef[a.mxords - 1];
        rho_bdf = ratio_for(d, 1.0 / (a.mxords + 1));
    } else {
        // Same order, same derivative: the errors differ by the ratio of the
        // error constants.
        const double d = err_ratio * a.adams_err_coef[q - 1] / a.bdf_err_coef[q - 1];
        rho_bdf = ratio_for(d, exponent);
    }
    if (rho_bdf < a.switch_ratio * rho_adams)
        return false;

    *step_ratio = rho_bdf;
    switch_method(st, 2, a.jac_type, bdf_order);
    return true;
}

// BDF in force, before any ratio is formed: does the stability bound alone
// rule a switch to Adams out? The Adams ratio below never exceeds
// adams_stab(order)/stiffness (it is cut to that bound, or it is so small
// that stiffness times it stays below 0.00001), and the BDF ratio of an
// accepted step (error ratio at most 1, as the step core always has it) is
// at least 1/1.2000012 > 0.83. So when switch_ratio times the bound is below
// 4, the test below would find switch_ratio * rho_adams < 5 * rho_bdf and
// keep BDF: the answer is known without its powers. That is the common case
// on a stiff problem, where the test runs after every step.
bool clearly_stiff(const lsa001_block& a, double err_ratio, int adams_order, double stiffness)
{
    return err_ratio <= 1.0 && stiffness > 0.0 && a.switch_ratio >= 0.0 &&
           a.switch_ratio * (adams_stab(adams_order) / stiffness) < 4.0;
}

// BDF in force: has the problem become non-stiff?
bool test_bdf_to_adams(const SolverState& st, double err_ratio, double pred_norm,
                       const double* yh, int nyh, const double* ewt, double* step_ratio)
{
    const ls0001_block& s = *st.ls;
    const lsa001_block& a = *st.lsa;
    const int q = s.cur_order;
    const double exponent_bdf = 1.0 / s.coef_len;

    const int adams_order = std::min(q, a.mxordn);
    // Under BDF the Jacobian norm is the Lipschitz estimate.
    const double stiffness = a.matrix_norm * std::fabs(s.h);
    if (clearly_stiff(a, err_ratio, adams_order, stiffness))
        return false;

    double exponent = exponent_bdf;
    double d = 0.0;
    if (a.mxordn < q) {
        exponent = 1.0 / (a.mxordn + 1);
        d = vmnorm(s.n_eq, history_column(yh, nyh, a.mxordn + 2), ewt) /
            a.adams_err_coef[a.mxordn - 1];
    } else {
        d = err_ratio * a.bdf_err_coef[q - 1] / a.adams_err_coef[q - 1];
    }
    double rho_adams = ratio_for(d, exponent);
    const double rho_stable = stiffness * rho_adams > 0.00001
                                  ? adams_stab(adams_order) / stiffness
                                  : 2.0 * rho_adams;
    rho_adams = std::min(rho_adams, rho_stable);

    const double rho_bdf = ratio_for(err_ratio, exponent_bdf);
    if (a.switch_ratio * rho_adams < 5.0 * rho_bdf)
        return false;
    // The Adams error after the larger step would still be at roundoff level:
    // the estimate is noise, not a reason to switch.
    if (std::pow(std::max(0.001, rho_adams), exponent) * d <=
        1000.0 * s.unit_roundoff * pred_norm)
        return false;

    *step_ratio = rho_adams;
    switch_method(st, 1, 0, adams_order);
    return true;
}

}  // namespace

bool stiffness_test(const SolverState& st, double err_ratio, double pred_norm, const double* yh,
                    int nyh, const double* ewt, double* step_ratio)
{
    if (st.ls->cur_method == 1)
        return test_adams_to_bdf(st, err_ratio, pred_norm, yh, nyh, ewt, step_ratio);
    return test_bdf_to_adams(st, err_ratio, pred_norm, yh, nyh, ewt, step_ratio);
}

bool stiffness_test(double err_ratio, double pred_norm, const double* yh, int nyh,
                    const double* ewt, double* step_ratio)
{
    return stiffness_test(global_solver_state(), err_ratio, pred_norm, yh, nyh, ewt, step_ratio);
}

}  // namespace tovi
