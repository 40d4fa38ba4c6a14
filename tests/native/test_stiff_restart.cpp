// The integrations' restart in the stiff method after a failed start. On
// POLLU and on the LNA of a binding reaction of rate 1e9 next to slow ones,
// functional iteration cannot converge on the first Adams step at any step
// size the start may take; the driver ends such a call with istate -5, as
// its contract says, and integrate and integrate_lna start once more from
// the same state in BDF, count the restart and note it among the solver's
// messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lna/lna.h"
#include "lna/lna_integration.h"
#include "lna_networks.h"
#include "message_lines.h"
#include "solver/solver.h"
#include "stiff_test_set.h"
#include "support/error.h"

namespace {

using tovi::test::TestSetProblem;

// max_i |y_i - ref_i| / (rtol |ref_i| + atol).
double weighted_error(const std::vector<double>& y, const std::vector<double>& ref, double rtol,
                      double atol)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i)
        worst = std::max(worst, std::fabs(y[i] - ref[i]) / (rtol * std::fabs(ref[i]) + atol));
    return worst;
}

// The lines of a log without the blanks that pad the texts to groups of 4.
std::vector<std::string> trimmed(std::vector<std::string> lines)
{
    for (std::string& line : lines)
        line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

// The driver on a private record with integrate's settings, for what it
// does without the integration layer above it.
struct DirectRun {
    int istate = 0;
    double t = 0.0;
    std::vector<double> y;
    tovi::SolverRecord record;
};

void run_directly(DirectRun& run, const TestSetProblem& p, double tol, bool start_stiff = false)
{
    const int n = p.neq;
    std::vector<double> rwork(static_cast<std::size_t>(n * (n + 15) + 22), 0.0);
    std::vector<int> iwork(static_cast<std::size_t>(n + 20), 0);
    run.y = p.y0;
    run.t = 0.0;
    double tout = p.t_end, rtol = tol, atol = tol;
    int neq = n, itol = 1, itask = 1, iopt = 0, jt = 2, lrw = static_cast<int>(rwork.size()),
        liw = static_cast<int>(iwork.size());
    run.istate = 1;
    tovi::SolverState state = run.record.state();
    state.start_stiff = start_stiff;
    tovi::lsoda(state, p.rhs, &neq, run.y.data(), &run.t, &tout, &itol, &rtol,
                &atol, &itask, &run.istate, &iopt, rwork.data(), &lrw, iwork.data(), &liw,
                nullptr, &jt, nullptr);
}

const std::vector<std::string> note_lines(const char* h_failed)
{
    return {" integrate--  the first adams step from t (=r1) did not",
            "       converge down to h (=r2): the run restarted there",
            "       with the bdf (stiff) method",
            std::string("      in above,  r1 =  0.0000000000000D+00   r2 =  ") + h_failed};
}

// On POLLU the driver fails at t = 0 with zero steps at every tolerance;
// integrate restarts in BDF and reaches t = 60, exactly where the driver
// started stiff from the initial state goes. The published final values
// are a reference far tighter than any of these tolerances, and a global
// error of a few tolerance units is what the stable decay of this problem
// leaves (1.1 to 1.7 here): a restart from a wrong state, or BDF run on
// the Adams coefficients, is off by orders of magnitude.
TEST(StiffRestart, PolluReachesThePublishedValuesAfterARestart)
{
    const TestSetProblem p = tovi::test::pollu();
    const struct {
        double tol;
        const char* h_failed;  // the last step size of the failed start
    } cases[] = {{1e-3, "0.5651458071061D-06"},
                 {1e-6, "0.1787147960549D-07"},
                 {1e-9, "0.5651458071061D-09"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tol);
        DirectRun direct;
        run_directly(direct, p, c.tol);
        EXPECT_EQ(direct.istate, -5);
        EXPECT_EQ(direct.record.ls.nst, 0);
        EXPECT_EQ(direct.t, 0.0);

        tovi::IntegrationRecord record;
        record.solver.stiff_restarts = 4;  // counts on from what the record holds
        std::vector<double> y = p.y0;
        double t = 0.0, tout = p.t_end, rtol = c.tol, atol = c.tol;
        int neq = p.neq;
        EXPECT_EQ(tovi::integrate(record, y.data(), &t, &tout, nullptr, &neq, p.rhs, &rtol,
                                  &atol),
                  2);
        EXPECT_EQ(t, p.t_end);
        EXPECT_TRUE(record.solver.last_run_restarted);
        EXPECT_EQ(record.solver.stiff_restarts, 5);
        EXPECT_LT(weighted_error(y, p.published, c.tol, c.tol), 5.0);
        DirectRun stiff;
        run_directly(stiff, p, c.tol, true);
        EXPECT_EQ(stiff.istate, 2);
        EXPECT_EQ(y, stiff.y);
        // Only the note: the failed start's own messages are dropped.
        EXPECT_EQ(trimmed(tovi::test::message_lines(record.solver.messages)), note_lines(c.h_failed));
    }
}

// A start that succeeds is left alone: the same values, bit for bit, as the
// driver called directly, no restart and no note, and the flag of an earlier
// restarted run is cleared.
TEST(StiffRestart, ASuccessfulStartIsNotRestarted)
{
    const TestSetProblem p = tovi::test::hires();
    DirectRun direct;
    run_directly(direct, p, 1e-7);
    ASSERT_EQ(direct.istate, 2);

    tovi::IntegrationRecord record;
    record.solver.last_run_restarted = true;
    std::vector<double> y = p.y0;
    double t = 0.0, tout = p.t_end, rtol = 1e-7, atol = 1e-7;
    int neq = p.neq;
    EXPECT_EQ(tovi::integrate(record, y.data(), &t, &tout, nullptr, &neq, p.rhs, &rtol, &atol),
              2);
    EXPECT_EQ(y, direct.y);
    EXPECT_FALSE(record.solver.last_run_restarted);
    EXPECT_EQ(record.solver.stiff_restarts, 0);
    EXPECT_TRUE(record.solver.messages.empty());
}

// A derivative that is 0 at the initial time and afterwards jumps between
// -1e6 and 1e6 across a value just below the initial state: the start
// takes a step of 1e-3 (f says nothing), every corrector, functional or
// Newton (whose Jacobian is 0), oscillates across the jump at any step the
// start may take, so both starts fail in their corrector. The second
// failure is the error, as without the restart, with the note and the
// driver's message of the stiff run.
void jump_after_start(int*, double* t, double* y, double* ydot, double*)
{
    ydot[0] = *t == 0.0 ? 0.0 : (y[0] > 1.0 - 1e-12 ? -1e6 : 1e6);
}

TEST(StiffRestart, AFailureAfterTheRestartIsAnError)
{
    tovi::IntegrationRecord record;
    double y = 1.0, t = 0.0, tout = 1.0, rtol = 1e-6, atol = 1e-6;
    int neq = 1;
    try {
        tovi::integrate(record, &y, &t, &tout, nullptr, &neq, jump_after_start, &rtol,
                        &atol);
        FAIL() << "integrate returned y = " << y;
    } catch (const tovi::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("error istate = -5\nthe integration from t = 0 "
                                              "stopped at t = 0 and did not reach t = 1",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_TRUE(record.solver.last_run_restarted);
    EXPECT_EQ(record.solver.stiff_restarts, 1);
    const std::vector<std::string> lines = trimmed(tovi::test::message_lines(record.solver.messages));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], " integrate--  the first adams step from t (=r1) did not");
    EXPECT_EQ(lines[4], " lsoda--  at t (=r1) and step size h (=r2), the");
}

// The LNA of A + B -> C at rate 1e9, with 0 -> B and C -> 0 slow, from
// A = 10 and no B: the derivative is small at the start but the binding's
// Jacobian entry is 1e10, so the first Adams step cannot converge. The
// structured integration restarts as integrate does and agrees with the
// dense integration at a tight tolerance (an independent Newton solve)
// within a few tolerance units.
TEST(StiffRestart, TheStructuredLnaIntegrationRestartsAsWell)
{
    tovi::test::Network net;
    net.n = 3;
    net.reactions = {{0, 1, 1e9, {{0, -1.0}, {1, -1.0}, {2, 1.0}}},
                     {-1, -1, 1.0, {{1, 1.0}}},
                     {2, -1, 0.1, {{2, -1.0}}}};
    std::vector<double> start(static_cast<std::size_t>(tovi::lna_neq(3)), 0.0);
    start[0] = 10.0;

    tovi::IntegrationRecord dense;
    std::vector<double> reference = start;
    double t = 0.0, tout = 2.0, rtol = 1e-11, atol = 1e-11;
    int neq = tovi::lna_neq(3);
    tovi::integrate(dense, reference.data(), &t, &tout, net.par(), &neq,
                    tovi::test::network_deriv, &rtol, &atol);

    tovi::LnaIntegrationRecord record;
    std::vector<double> y = start;
    EXPECT_EQ(tovi::integrate_lna(record, tovi::test::lna_system(net), 1, y.data(), 0.0, 2.0,
                                  net.par(), 1e-6, 1e-6),
              2);
    EXPECT_TRUE(record.restarted_stiff());
    EXPECT_EQ(record.stiff_restarts(), 1);
    ASSERT_FALSE(record.solver.messages.empty());
    EXPECT_EQ(trimmed(tovi::test::message_lines(record.solver.messages))[0],
              " integrate--  the first adams step from t (=r1) did not");
    EXPECT_LT(weighted_error(y, reference, 1e-6, 1e-6), 5.0);
}

}  // namespace
