// Integrations on records of their own: two threads integrating different
// problems at the same time get bit for bit what the same integrations give
// one after the other, their messages and failures included, and none of it
// touches the process-wide blocks of lsoda_.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_capture.h"
#include "lna/lna.h"
#include "message_lines.h"
#include "support/error.h"

namespace {

// Robertson's kinetics with the three rate constants in par: stiff, so the
// solver switches to BDF and forms Newton matrices by difference quotients.
void robertson(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = -par[0] * y[0] + par[1] * y[1] * y[2];
    ydot[2] = par[2] * y[1] * y[1];
    ydot[1] = -ydot[0] - ydot[2];
}

// A chain of damped, forced oscillators of rising frequency: non-stiff, so
// the solver stays with Adams. par[0] is the damping.
void oscillators(int* neq, double* t, double* y, double* ydot, double* par)
{
    for (int i = 0; i + 1 < *neq; i += 2) {
        const double w = 1.0 + 0.5 * i;
        ydot[i] = y[i + 1];
        ydot[i + 1] = -w * w * y[i] - par[0] * y[i + 1] + std::sin(*t + i);
    }
}

// One problem integrated interval by interval, every interval a fresh
// solver run, as the likelihoods integrate.
struct Series {
    deriv_fn deriv;
    std::vector<double> y0;
    std::vector<double> par;
    double dt;
    int intervals;
    double tol;
};

// What a series leaves: the states after every interval, the solver's
// message lines, and the failure text if a run failed.
struct Outcome {
    std::vector<double> states;
    std::vector<std::string> messages;
    std::string failure;
};

Outcome run(const Series& s, tovi::IntegrationRecord& record)
{
    Outcome out;
    std::vector<double> y = s.y0;
    std::vector<double> par = s.par;
    int neq = static_cast<int>(y.size());
    double t = 0.0;
    try {
        for (int k = 1; k <= s.intervals; ++k) {
            double tout = k * s.dt;
            double rtol = s.tol;
            double atol = s.tol;
            tovi::integrate(record, y.data(), &t, &tout, par.data(), &neq, s.deriv, &rtol,
                            &atol);
            out.states.insert(out.states.end(), y.begin(), y.end());
        }
    } catch (const tovi::Error& error) {
        out.failure = error.what();
    }
    out.messages = tovi::test::message_lines(record.solver.messages);
    record.solver.messages.clear();
    return out;
}

// Equality of the bits, so that -0.0 against 0.0 or two NaNs count as what
// they are.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
        return false;
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expect_same(const Outcome& concurrent, const Outcome& sequential)
{
    EXPECT_TRUE(same_bits(concurrent.states, sequential.states));
    EXPECT_EQ(concurrent.messages, sequential.messages);
    EXPECT_EQ(concurrent.failure, sequential.failure);
}

const Series stiff{robertson, {1.0, 0.0, 0.0}, {0.04, 1e4, 3e7}, 2.0, 400, 1e-8};
const Series smooth{oscillators, std::vector<double>(12, 0.25), {0.05}, 0.5, 1000, 1e-9};

// The oscillators over an interval far longer than the default 8500 steps
// cover: the first run stops on the step limit and says so.
const Series stopped{oscillators, std::vector<double>(12, 0.25), {0.05}, 1e4, 3, 1e-10};

class ConcurrentIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process-wide blocks, filled with a pattern that no run leaves.
        std::memset(static_cast<void*>(&ls0001_), 0x5A, sizeof ls0001_);
        std::memset(static_cast<void*>(&lsa001_), 0x5A, sizeof lsa001_);
        std::memcpy(&ls_before, &ls0001_, sizeof ls0001_);
        std::memcpy(&lsa_before, &lsa001_, sizeof lsa001_);
        tovi::test::reset_capture();
    }

    void TearDown() override
    {
        EXPECT_EQ(std::memcmp(&ls_before, &ls0001_, sizeof ls0001_), 0);
        EXPECT_EQ(std::memcmp(&lsa_before, &lsa001_, sizeof lsa001_), 0);
        // Records collect their messages: nothing went to the console.
        EXPECT_EQ(tovi::test::console_text(), "");
    }

    ls0001_block ls_before;
    lsa001_block lsa_before;
};

// Both series on their own threads, started together; each thread uses a
// fresh record and keeps its outcome.
std::vector<Outcome> run_together(const std::vector<const Series*>& series)
{
    std::vector<Outcome> outcomes(series.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < series.size(); ++k) {
        threads.emplace_back([&, k] {
            tovi::IntegrationRecord record;
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(series.size())) {
            }
            outcomes[k] = run(*series[k], record);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return outcomes;
}

TEST_F(ConcurrentIntegration, TwoThreadsGiveTheSequentialResultsBitForBit)
{
    // Several rounds, so that the two threads overlap in many places of the
    // solver; the stopped series puts messages and a failure on one thread
    // while the other runs on.
    struct Pair {
        const Series* first;
        const Series* second;
    };
    for (const Pair pair : {Pair{&stiff, &smooth}, Pair{&stopped, &smooth},
                            Pair{&stiff, &stiff}}) {
        tovi::IntegrationRecord one_after_other;
        const Outcome first = run(*pair.first, one_after_other);
        const Outcome second = run(*pair.second, one_after_other);
        ASSERT_EQ(first.failure.empty(), pair.first != &stopped);
        ASSERT_TRUE(second.failure.empty());
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            const std::vector<Outcome> together = run_together({pair.first, pair.second});
            expect_same(together[0], first);
            expect_same(together[1], second);
        }
    }
}

TEST_F(ConcurrentIntegration, AFailedRunKeepsItsMessagesOnItsRecord)
{
    tovi::IntegrationRecord record;
    const Outcome out = run(stopped, record);
    // The step limit of the driver, told in its own words, and the error of
    // integrate naming where the run stopped.
    ASSERT_EQ(out.messages.size(), 4u);
    EXPECT_EQ(out.messages[0].rfind(" lsoda--  at current t (=r1), mxstep (=i1) steps", 0), 0u);
    EXPECT_EQ(out.messages[2], "      in above message,  i1 =      8500");
    EXPECT_EQ(out.failure.rfind("error istate = -1\nthe integration from t = 0 stopped at", 0),
              0u);
    EXPECT_EQ(out.states.size(), 0u);
    EXPECT_TRUE(record.solver.messages.empty());
}

TEST(ThreadRecord, IntegrateWithoutARecordReportsTheMessagesOnTheConsole)
{
    // The same failure through the calling thread's record: the lines the
    // record collects reach the console before the error leaves integrate.
    tovi::IntegrationRecord own;
    const Outcome expected = run(stopped, own);
    tovi::test::reset_capture();
    std::vector<double> y = stopped.y0;
    std::vector<double> par = stopped.par;
    int neq = static_cast<int>(y.size());
    double t = 0.0;
    double tout = stopped.dt;
    double tol = stopped.tol;
    try {
        tovi::integrate(y.data(), &t, &tout, par.data(), &neq, stopped.deriv, &tol, &tol);
        ADD_FAILURE() << "the run did not stop";
    } catch (const tovi::Error& error) {
        EXPECT_EQ(error.what(), expected.failure);
    }
    EXPECT_EQ(tovi::test::console_lines(), expected.messages);
    EXPECT_TRUE(tovi::thread_integration_record().solver.messages.empty());
}

}  // namespace
