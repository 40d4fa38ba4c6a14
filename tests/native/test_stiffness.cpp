// The stiffness test under BDF, called directly on a prepared state: its
// decision, step ratio and new method against the ratios of the switching
// rules formed here in full. The test skips the powers when the stability
// bound alone rules a switch out, so the cases straddle that bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "solver/solver.h"
#include "solver_binding.h"

namespace {

using tovi::test::solver_ls;
using tovi::test::solver_lsa;

// Indexed by Adams order minus 1, from 0.5 at order 1 to 0.025 at order 12. The expected outcome
// divides an entry by the stiffness, and the test inverts that division to choose its matrix norm,
// so both must read the same table.
const double stab[12] = {0.5, 0.575, 0.55, 0.45, 0.35, 0.25, 0.2, 0.15, 0.1, 0.075, 0.05, 0.025};

// The small constant keeps the ratio finite as d goes to 0, where it tends to about 833333; d = 1
// gives about 0.8333.
double ratio_for(double d, double exponent)
{
    return 1.0 / (1.2 * std::pow(d, exponent) + 0.0000012);
}

// The defaults mean that BDF is kept; the ratio and order count only when switched is true.
struct Outcome {
    bool switched = false;
    double step_ratio = 0.0;
    int order = 0;
};

// The rules for a switch from BDF to Adams, every ratio formed.
Outcome expected_outcome(int q, int mxordn, double err_ratio, double pred_norm, double h,
                         double matrix_norm, const std::vector<double>& history, int nyh,
                         const std::vector<double>& ewt)
{
    const ls0001_block& s = solver_ls();
    const lsa001_block& a = solver_lsa();
    const int n = s.n_eq;
    int adams_order = q;
    double exponent = 1.0 / (q + 1);
    // The error ratio was formed with the BDF coefficient, so it is rescaled to what Adams would
    // see at the same order.
    double d = err_ratio * a.bdf_err_coef[q - 1] / a.adams_err_coef[q - 1];
    // Adams may not go as high as q here, so its error is taken from the history column just above
    // its top order: with mxordn = 2 and nyh = 3, entries 9 to 11.
    if (mxordn < q) {
        adams_order = mxordn;
        exponent = 1.0 / (mxordn + 1);
        double norm = 0.0;
        for (int i = 0; i < n; ++i)
            norm = std::max(norm, std::fabs(history[(mxordn + 1) * nyh + i]) * ewt[i]);
        d = norm / a.adams_err_coef[mxordn - 1];
    }
    double rho_adams = ratio_for(d, exponent);
    const double stiffness = matrix_norm * std::fabs(h);
    // A tiny product, as from a matrix norm of 0, must not reach the division; twice the ratio
    // then leaves the minimum below unchanged.
    const double bound =
        stiffness * rho_adams > 0.00001 ? stab[adams_order - 1] / stiffness : 2.0 * rho_adams;
    rho_adams = std::min(rho_adams, bound);
    const double rho_bdf = ratio_for(err_ratio, 1.0 / (q + 1));
    if (5.0 * rho_adams < 5.0 * rho_bdf)
        return {};
    // A predicted error lost in roundoff is no ground for a switch. With a unit roundoff of 2^-53
    // the threshold is about 1.1e-13 for a pred_norm of 1 and about 11 for 1e14.
    if (std::pow(std::max(0.001, rho_adams), exponent) * d <=
        1000.0 * s.unit_roundoff * pred_norm)
        return {};
    return {true, rho_adams, adams_order};
}

TEST(StiffnessTest, BdfToAdamsFollowsTheRatiosOnBothSidesOfTheStabilityBound)
{
    const int n = 3;
    const int nyh = n;
    const double h = 0.01;
    const std::vector<double> ewt{1.0, 2.0, 0.5};
    std::vector<double> history(static_cast<std::size_t>(nyh) * 13);
    for (std::size_t k = 0; k < history.size(); ++k)
        history[k] = 1e-4 * std::cos(0.7 * static_cast<double>(k));

    int switches = 0;
    int kept = 0;
    for (int q = 1; q <= 5; ++q) {
        // The second value takes the capped branch; at q = 1 it is 0, which has no coefficient and
        // is skipped.
        for (int mxordn : {q, q - 1}) {
            if (mxordn < 1)
                continue;
            for (double err_ratio : {1e-12, 1e-3, 0.3, 1.0}) {
                // 5 * bound = scale: well below 4, around 4 and the least
                // 5 * rho_bdf of an accepted step (4.17), and far above;
                // -1 stands for a Jacobian norm of 0.
                for (double scale : {1e-3, 3.9, 4.0, 4.1, 4.2, 4.3, 6.0, 10.0, 1e3, 1e7, -1.0}) {
                    for (double pred_norm : {1.0, 1e14}) {
                        SCOPED_TRACE("q " + std::to_string(q) + ", mxordn " +
                                     std::to_string(mxordn) + ", E " +
                                     std::to_string(err_ratio) + ", 5 bound " +
                                     std::to_string(scale) + ", P " + std::to_string(pred_norm));
                        // A switch overwrites the method, order and wait, so every case starts
                        // afresh.
                        tovi::test::fresh_solver_state();
                        ls0001_block& s = solver_ls();
                        lsa001_block& a = solver_lsa();
                        // Both families load into the same tables, so the BDF products must be
                        // copied out before the Adams load replaces them.
                        tovi::load_family_tables(2, &s.coef_table[0][0], &s.test_table[0][0]);
                        for (int k = 1; k <= 5; ++k)
                            a.bdf_err_coef[k - 1] =
                                tovi::test_table(s, 2, k) * tovi::coef_table(s, k + 1, k);
                        tovi::load_family_tables(1, &s.coef_table[0][0], &s.test_table[0][0]);
                        for (int k = 1; k <= 12; ++k)
                            a.adams_err_coef[k - 1] =
                                tovi::test_table(s, 2, k) * tovi::coef_table(s, k + 1, k);
                        s.n_eq = n;
                        s.cur_method = 2;
                        s.iteration = 2;
                        s.cur_order = q;
                        s.coef_len = q + 1;
                        s.h = h;
                        s.unit_roundoff = 0x1p-53;
                        a.mxordn = mxordn;
                        a.mxords = 5;
                        a.switch_ratio = 5.0;
                        a.switch_wait = -1;
                        const int adams_order = std::min(q, mxordn);
                        // Solves 5 * stab / (matrix_norm * h) = scale for the norm. At order 1 and
                        // scale 4 this is 2.5 / 0.04 = 62.5, hence a stiffness of 0.625 and a
                        // bound of 0.8.
                        a.matrix_norm =
                            scale < 0.0 ? 0.0 : 5.0 * stab[adams_order - 1] / (scale * h);

                        const Outcome want =
                            expected_outcome(q, mxordn, err_ratio, pred_norm, h, a.matrix_norm,
                                             history, nyh, ewt);
                        // No real ratio is negative, so a surviving -1 shows that a refused switch
                        // left the output alone.
                        double step_ratio = -1.0;
                        const bool switched =
                            tovi::stiffness_test(tovi::test::solver_state(), err_ratio,
                                                 pred_norm, history.data(), nyh, ewt.data(),
                                                 &step_ratio);
                        ASSERT_EQ(switched, want.switched);
                        if (want.switched) {
                            ++switches;
                            // Exact equality: both sides must do the same arithmetic in the same
                            // order, down to the rounding.
                            EXPECT_EQ(step_ratio, want.step_ratio);
                            EXPECT_EQ(s.cur_method, 1);
                            EXPECT_EQ(s.iteration, 0);
                            EXPECT_EQ(s.cur_order, want.order);
                            EXPECT_EQ(a.switch_wait, 20);
                        } else {
                            ++kept;
                            EXPECT_EQ(step_ratio, -1.0);
                            EXPECT_EQ(s.cur_method, 2);
                            EXPECT_EQ(s.cur_order, q);
                        }
                    }
                }
            }
        }
    }
    // Both outcomes occur, so the cases do reach either side.
    EXPECT_GT(switches, 20);
    EXPECT_GT(kept, 20);
}

}  // namespace
