// What an integration ends with, as data: the solver's messages kept as the
// values they were written with and formatted into the catalogue's lines
// from them, the facts of a failed run left for whoever catches its error,
// the counts of the record, and the step budget that stops a run.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lna/lna.h"
#include "message_lines.h"
#include "problem/evaluation.h"
#include "solver/outcome.h"
#include "support/error.h"

namespace {

// Oscillators of rising frequency: non-stiff, a few hundred steps to t = 20.
void oscillators(int* neq, double* t, double* y, double* ydot, double*)
{
    for (int i = 0; i + 1 < *neq; i += 2) {
        const double w = 1.0 + 0.5 * i;
        ydot[i] = y[i + 1];
        ydot[i + 1] = -w * w * y[i] + std::sin(*t + i);
    }
}

struct Integration {
    int istate = 0;
    std::string error;
    std::vector<double> y;
};

Integration integrate_oscillators(tovi::IntegrationRecord& record, double tout)
{
    Integration run;
    run.y = {1.0, 0.0, 0.5, 0.0};
    double t = 0.0, rtol = 1e-8, atol = 1e-8;
    int neq = 4;
    try {
        run.istate = tovi::integrate(record, run.y.data(), &t, &tout, nullptr, &neq, oscillators,
                                     &rtol, &atol);
    } catch (const tovi::Error& error) {
        run.error = error.what();
    }
    return run;
}

}  // namespace

TEST(Outcomes, RecordsCountStepsAndRightHandSides)
{
    tovi::IntegrationRecord record;
    const Integration run = integrate_oscillators(record, 20.0);
    ASSERT_EQ(run.istate, 2);
    const long long steps = record.solver.steps;
    EXPECT_EQ(steps, record.solver.ls.nst);
    EXPECT_EQ(record.solver.rhs_calls, record.solver.ls.nfevals);
    EXPECT_GT(steps, 100);
    integrate_oscillators(record, 20.0);
    EXPECT_EQ(record.solver.steps, 2 * steps);
}

// A budget as large as the run needs changes nothing; one step less stops
// it with istate -1 where the solver's own limit would, marked as over the
// budget, and its facts are left for the error's catcher.
TEST(Outcomes, ABudgetStopsTheRunAndLeavesItsFacts)
{
    tovi::IntegrationRecord free_record;
    const Integration free_run = integrate_oscillators(free_record, 20.0);
    const long long steps = free_record.solver.steps;

    tovi::IntegrationRecord record;
    record.solver.step_budget = steps;
    const Integration enough = integrate_oscillators(record, 20.0);
    EXPECT_EQ(enough.istate, 2);
    EXPECT_EQ(enough.y, free_run.y);
    EXPECT_EQ(record.solver.step_budget, 0);

    record.solver.step_budget = steps - 1;
    const Integration short_run = integrate_oscillators(record, 20.0);
    ASSERT_FALSE(short_run.error.empty());
    EXPECT_EQ(short_run.error.rfind("error istate = -1\nthe integration from t = 0 stopped at", 0),
              0u);
    tovi::FailedRun facts;
    tovi::EvaluationStatus status = tovi::EvaluationStatus::ok;
    ASSERT_TRUE(tovi::take_failure(short_run.error, status, facts));
    EXPECT_EQ(status, tovi::EvaluationStatus::budget);
    EXPECT_EQ(facts.istate, -1);
    EXPECT_TRUE(facts.over_budget);
    EXPECT_EQ(facts.steps, steps - 1);
    EXPECT_EQ(facts.t_start, 0.0);
    EXPECT_EQ(facts.t_asked, 20.0);
    EXPECT_GT(facts.t_reached, 0.0);
    EXPECT_LT(facts.t_reached, 20.0);
    EXPECT_GT(facts.h_last, 0.0);
    // Taken once: the slot is empty afterwards.
    EXPECT_FALSE(tovi::take_failure(short_run.error, status, facts));
    // The solver's own message of the stop, as data and as its lines.
    ASSERT_EQ(record.solver.messages.size(), 2u);
    EXPECT_EQ(record.solver.messages[1].nerr, 201);
    EXPECT_EQ(record.solver.messages[1].i1, steps - 1);
    EXPECT_EQ(record.solver.messages[1].r1, facts.t_reached);
    const std::vector<std::string> lines = tovi::test::message_lines(record.solver.messages);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind(" lsoda--  at current t (=r1), mxstep (=i1) steps", 0), 0u);

    // Without a budget, the solver's limit is not a budget's.
    tovi::IntegrationRecord long_record;
    const Integration too_long = integrate_oscillators(long_record, 1e5);
    ASSERT_FALSE(too_long.error.empty());
    ASSERT_TRUE(tovi::take_failure(too_long.error, status, facts));
    EXPECT_EQ(status, tovi::EvaluationStatus::solver);
    EXPECT_FALSE(facts.over_budget);
    EXPECT_EQ(facts.steps, 8500);
}

TEST(Outcomes, ASlotHandsOverOnlyTheFailureItHolds)
{
    tovi::FailedRun run;
    run.istate = -5;
    tovi::remember_failed_run(run, "first");
    tovi::EvaluationStatus status = tovi::EvaluationStatus::ok;
    tovi::FailedRun taken;
    EXPECT_FALSE(tovi::take_failure("another", status, taken));
    EXPECT_FALSE(tovi::take_failure("first", status, taken));
    // A failure passed on keeps its facts when it is marked numerical.
    tovi::remember_failed_run(run, "passed on");
    tovi::remember_numerical_failure("passed on");
    EXPECT_EQ(tovi::failure_status("passed on", taken), tovi::EvaluationStatus::solver);
    EXPECT_EQ(taken.istate, -5);
    tovi::remember_numerical_failure("filter: indefinite");
    EXPECT_EQ(tovi::failure_status("filter: indefinite", taken), tovi::EvaluationStatus::numerical);
    EXPECT_EQ(tovi::failure_status("nothing left", taken), tovi::EvaluationStatus::numerical);
}

TEST(Outcomes, BudgetsAreSharedOutByIntervals)
{
    EXPECT_EQ(tovi::share_of_budget(-1, 3, 10), -1);
    EXPECT_EQ(tovi::share_of_budget(100, 3, 10), 30);
    EXPECT_EQ(tovi::share_of_budget(100, 1, 3), 34);
    EXPECT_EQ(tovi::share_of_budget(100, 10, 10), 100);
    EXPECT_EQ(tovi::share_of_budget(1, 1, 60), 1);
    // A spent budget still lets a run take a step, so that it fails as the
    // solver's limit makes runs fail; a large one leaves the solver's limit.
    tovi::SolverRecord record;
    EXPECT_EQ(record.step_limit(), 0);
    record.step_budget = 0;
    EXPECT_EQ(record.step_limit(), 1);
    record.step_budget = 120;
    EXPECT_EQ(record.step_limit(), 120);
    record.step_budget = 9000;
    EXPECT_EQ(record.step_limit(), 0);
}
