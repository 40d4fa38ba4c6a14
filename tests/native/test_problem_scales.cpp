// The likelihood problem's methods at a system size other than 1, where the
// concentration scale, the sqrt(Omega) of the fluctuations and the count
// scale of each method part ways, against the exact moments of the
// immigration-death network.
//
// Immigration at k1 and death at k2 per molecule. Over an interval of length
// dt from x0 molecules, with d = exp(-k2 dt) and S the steady mean count,
// the count has mean S + (x0 - S) d and variance S (1 - d) + x0 d (1 - d)
// (a Poisson immigrant count plus a binomial survivor count); the LNA of a
// linear network reproduces both. The non-restarting methods carry phi on
// the deterministic path P from the first row, P_{r+1} = S + (P_r - S) d,
// and restart the fluctuations at each row: the mean is
// P_{r+1} + (X_r - P_r) d = S + (X_r - S) d and the variance
// S (1 - d) + P_r d (1 - d).

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "contracts/model_context.h"
#include "lna_by_hand.h"
#include "problem/problem.h"

namespace {

constexpr int rows = 9;

std::vector<double> series_data()
{
    std::vector<double> d;
    for (int k = 0; k < rows; ++k) {
        d.push_back(0.4 * k + 0.1 * (k % 3));  // uneven intervals
        d.push_back(std::round(40 + 12 * std::sin(0.9 * k)));
    }
    return d;
}

double problem_loglik(int method, int omega, const double* theta)
{
    tovi::LikelihoodProblem problem;
    problem.n = 1;
    problem.neq = 3;
    problem.npar = 2;
    problem.method = method;
    problem.system_size = omega;
    problem.rtol = 1e-11;
    problem.atol = 1e-11;
    problem.deriv = immigration_death;
    static const std::vector<double> data = series_data();
    problem.series.push_back(tovi::ObservedSeries::rows_of(data.data(), rows, 2));
    tovi::evaluate_points(problem, theta, 1, 1);
    EXPECT_EQ(problem.outcomes.size(), 1u);
    EXPECT_FALSE(problem.outcomes[0].failed) << problem.outcomes[0].error;
    return problem.outcomes[0].value;
}

// steady: S in counts; carried: the variance uses the deterministic path
// (non-restarting) instead of the observed count.
double exact_loglik(double steady, double k2, bool carried)
{
    const std::vector<double> d = series_data();
    double path = d[1];
    double total = 0.0;
    for (int r = 0; r + 1 < rows; ++r) {
        const double x0 = d[2 * r + 1];
        const double decay = std::exp(-k2 * (d[2 * r + 2] - d[2 * r]));
        const double start = carried ? path : x0;
        const double mean = steady + (x0 - steady) * decay;
        const double var = steady * (1 - decay) + start * decay * (1 - decay);
        const double res = d[2 * r + 3] - mean;
        total += -0.5 * (std::log(var) + log_two_pi + res * res / var);
        path = steady + (path - steady) * decay;
    }
    return total;
}

TEST(ProblemScales, EachMethodMatchesTheExactMomentsAtSystemSizeFifty)
{
    const int omega = 50;
    // Rates on the concentration scale: S = omega k1 / k2 = 40 molecules.
    const double conc[2] = {0.4, 0.5};
    // The molecule-count method takes rates on the count scale and never
    // reads omega.
    const double counts[2] = {20.0, 0.5};
    struct Case {
        int method;
        const double* theta;
        bool carried;
    } cases[] = {
        {tovi::method_molecules, counts, false},
        {tovi::method_concentrations, conc, false},
        {tovi::method_by_interval, conc, true},
        {tovi::method_non_restarting, conc, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const double expected = exact_loglik(40.0, 0.5, c.carried);
        EXPECT_NEAR(problem_loglik(c.method, omega, c.theta), expected,
                    1e-7 * std::fabs(expected));
    }
    // The restarting and non-restarting variances differ on these data, so
    // the comparison above tells the two apart.
    EXPECT_GT(std::fabs(exact_loglik(40.0, 0.5, true) - exact_loglik(40.0, 0.5, false)), 1e-2);
}

}  // namespace
