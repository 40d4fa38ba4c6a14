// The step core's choice of a lower order, checked against its rule
// computed here from what the solver leaves behind after the step: the
// order q - 1 candidate's step ratio is 1 / (1.3 d^(1/q) + 1.3e-6), where d
// is the weighted max norm of the highest history column (column q + 1,
// which the lowered order no longer rescales) over the test constant
// tesco(1, q). A stiff problem on BDF keeps the Adams stability bound out
// of the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "solver/solver.h"
#include "solver_binding.h"

namespace {

// y' = -k (y - g(t)) + g'(t) with g(t) = tanh(4 (t - 1)): the solution is
// g, smooth but with a front at t = 1 that makes the order rise and fall.
extern "C" void front_rhs(int*, double* t, double* y, double* ydot, double* p)
{
    const double g = std::tanh(4.0 * (*t - 1.0));
    const double dg = 4.0 * (1.0 - g * g);
    ydot[0] = -p[0] * (y[0] - g) + dg;
    ydot[1] = -0.5 * p[0] * (y[1] - g) + dg;
}

TEST(StepCoreOrder, LoweringTheOrderTakesTheRatioOfTheHighestColumn)
{
    tovi::test::fresh_solver_state();
    int neq = 2;
    std::vector<double> y = {std::tanh(-4.0), std::tanh(-4.0)};
    std::vector<double> param = {2000.0};
    const tovi::WorkLengths need = tovi::work_lengths(neq, neq, 2, 0, 0, 12, 5);
    int lrw = need.lenrw;
    int liw = need.leniw;
    std::vector<double> rwork(lrw, 0.0);
    std::vector<int> iwork(liw, 0);
    double t = 0.0;
    double tout = 2.0;
    double tol = 1e-7;
    int itol = 1, itask = 2, istate = 1, iopt = 0, jt = 2;

    int checked = 0;
    double h_before = 0.0;
    tovi::test::reporting([&] {
        while (t < 2.0) {
            tovi::test::exported_lsoda(front_rhs, &neq, y.data(), &t, &tout, &itol, &tol, &tol,
                                       &itask, &istate, &iopt, rwork.data(), &lrw,
                                       iwork.data(), &liw, nullptr, &jt, param.data());
            ASSERT_EQ(istate, 2) << "t = " << t;
            const ls0001_block& s = tovi::test::solver_ls();
            // Optional outputs: hu, hcur; nqu, nqcur; mused, mcur.
            const double hu = rwork[10];
            const double hnext = rwork[11];
            const int q = iwork[13];
            const int next_q = iwork[14];
            const int method = iwork[18];
            const int next_method = iwork[19];
            // A step that lowered the order on its first attempt (taken with
            // the h the previous step chose), on BDF throughout.
            if (method == 2 && next_method == 2 && next_q == q - 1 && hu == h_before) {
                const double* top = rwork.data() + (s.pos_history - 1) + q * s.hist_rows;
                const double* ewt = rwork.data() + (s.pos_ewt - 1);
                double norm = 0.0;
                for (int i = 0; i < neq; ++i)
                    norm = std::max(norm, std::fabs(top[i]) * ewt[i]);
                const double d = norm / s.test_table[q - 1][0];
                const double ratio = 1.0 / (1.3 * std::pow(d, 1.0 / q) + 0.0000013);
                // Below 2, no bound on the growth (10 in general, 2 after a
                // failed step) can have cut the ratio.
                if (ratio < 2.0) {
                    EXPECT_NEAR(hnext / hu, ratio, 1e-12 * ratio)
                        << "order " << q << " to " << next_q << " at t = " << t;
                    ++checked;
                }
            }
            h_before = hnext;
        }
    });
    EXPECT_GT(checked, 0);
}

}  // namespace
