// The solver's step observer, the check of registered rate laws at the
// states an LNA integration reaches, and the derivative vectors that the
// stacked integration hands a registered model.
//
// Fixture: the LNA of one species decaying at rate k phi (phi(t) =
// exp(-k t) from phi = 1), with a second, independent law c (phi - 1/2)
// that turns negative where phi crosses 1/2, at t* = log(2) / k.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lna/lna.h"
#include "lna/lna_integration.h"
#include "lna/rate_laws.h"
#include "solver/solver.h"
#include "support/error.h"

namespace {

constexpr double k = 1.0;
constexpr double c = 3.0;

// y = (phi, V, m), par = (k).
void decay(int*, double*, double* y, double* ydot, double* par)
{
    ydot[0] = -par[0] * y[0];
    ydot[1] = -2.0 * par[0] * y[1] + par[0] * y[0];
    ydot[2] = -par[0] * y[2];
}

// The same equations at another address, never registered.
void decay_unregistered(int* neq, double* t, double* y, double* ydot, double* par)
{
    decay(neq, t, y, ydot, par);
}

void decay_rates(double t, const double* y, const double* par, double* a, int* in_domain)
{
    (void)t;
    a[0] = par[0] * y[0];
    in_domain[0] = y[0] >= 0.0;
    a[1] = c * (y[0] - 0.5);
    in_domain[1] = y[0] >= 0.0;
}

void register_decay()
{
    tovi::RateLaws laws;
    laws.rates = decay_rates;
    laws.species = 1;
    laws.labels = {"decay", "threshold"};
    tovi::register_rate_laws(reinterpret_cast<const void*>(&decay), nullptr, laws);
}

std::vector<double> integrate_to(deriv_fn deriv, double tout)
{
    std::vector<double> y = {1.0, 0.0, 0.0};
    double t = 0.0, rtol = 1e-8, atol = 1e-10, par = k;
    int neq = 3;
    tovi::IntegrationRecord record;
    tovi::integrate(record, y.data(), &t, &tout, &par, &neq, deriv, &rtol, &atol);
    return y;
}

// Counts the accepted steps and keeps the last one.
class StepCounter : public tovi::StepObserver {
public:
    void accepted(double t, const double* y) override
    {
        ++steps;
        last_t = t;
        last_phi = y[0];
    }
    int steps = 0;
    double last_t = 0.0;
    double last_phi = 0.0;
};

}  // namespace

TEST(StepObserver, SeesEveryAcceptedStepWithTheStateAtItsEnd)
{
    tovi::SolverRecord record;
    StepCounter counter;
    tovi::SolverState state = record.state();
    state.observer = &counter;
    const tovi::WorkLengths len = tovi::work_lengths(3, 3, 2, 0, 0, 12, 5);
    std::vector<double> rwork(len.lenrw, 0.0);
    std::vector<int> iwork(len.leniw, 0);
    int lrw = len.lenrw, liw = len.leniw;
    std::vector<double> y = {1.0, 0.0, 0.0};
    double t = 0.0, tout = 2.0, rtol = 1e-8, atol = 1e-10, par = k;
    int neq = 3, itol = 1, itask = 1, istate = 1, iopt = 0, jt = 2;
    tovi::lsoda(state, decay, &neq, y.data(), &t, &tout, &itol, &rtol, &atol, &itask, &istate,
                &iopt, rwork.data(), &lrw, iwork.data(), &liw, nullptr, &jt, &par);
    ASSERT_EQ(istate, 2);
    EXPECT_EQ(counter.steps, record.ls.nst);
    EXPECT_EQ(counter.last_t, record.ls.tcur);
    // The last step ends past tout, on the solution there.
    EXPECT_GE(counter.last_t, 2.0);
    EXPECT_NEAR(counter.last_phi, std::exp(-k * counter.last_t), 1e-7);
}

TEST(RateLawCheck, LeavesAnIntegrationWhereEveryLawHoldsAsItWas)
{
    register_decay();
    // Before the crossing: the checked integration is the unchecked one,
    // bit for bit.
    EXPECT_EQ(integrate_to(decay, 0.6), integrate_to(decay_unregistered, 0.6));
}

TEST(RateLawCheck, StopsAtTheFirstAcceptedStepPastTheCrossing)
{
    register_decay();
    const double crossing = std::log(2.0) / k;
    try {
        integrate_to(decay, 3.0);
        FAIL() << "the negative law was not seen";
    } catch (const tovi::Error& error) {
        const tovi::RateLawFault* fault = error.rate_law_fault();
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->reaction, 1);
        EXPECT_EQ(fault->block, 0);
        // A step's end, not the output time: within a step of the crossing.
        EXPECT_GT(fault->time, crossing);
        EXPECT_LT(fault->time, crossing + 0.3);
        EXPECT_NEAR(fault->value, c * (std::exp(-k * fault->time) - 0.5), 1e-6);
        EXPECT_EQ(std::string(error.what()).rfind("the rate of reaction threshold is -", 0), 0u)
            << error.what();
    }
    // The unregistered twin integrates through.
    EXPECT_NEAR(integrate_to(decay_unregistered, 3.0)[0], std::exp(-3.0 * k), 1e-6);
}

TEST(RateLawCheck, HoldsALawToItsSignOnlyWhereItsConcentrationsAreNotNegative)
{
    tovi::RateLaws laws;
    laws.rates = decay_rates;
    laws.species = 1;
    laws.labels = {"decay", "threshold"};
    const double par = k;
    tovi::RateLawCheck check(&laws, &par, 3, 1);
    ASSERT_TRUE(check.active());
    const double below_zero[] = {-1e-9, 0.0, 0.0};
    EXPECT_NO_THROW(check.accepted(1.0, below_zero));
    const double not_a_number[] = {std::nan(""), 0.0, 0.0};
    EXPECT_THROW(check.accepted(1.0, not_a_number), tovi::Error);
    // A state that is not the LNA of the registered size is not checked.
    EXPECT_FALSE(tovi::RateLawCheck(&laws, &par, 4, 1).active());
}

// ---- Derivative vectors ------------------------------------------------------------

namespace {

// The decay's equations, which count the calls that find their derivative
// vector not cleared, and its Jacobian blocks.
int uncleared_calls = 0;

void decay_counting(int* neq, double* t, double* y, double* ydot, double* par)
{
    if (ydot[0] != 0.0 || ydot[1] != 0.0 || ydot[2] != 0.0)
        ++uncleared_calls;
    decay(neq, t, y, ydot, par);
}

void decay_jacobian(int*, double*, double*, double* par, double* j, double* d_v, double* d_m)
{
    j[0] = -par[0];
    d_v[0] = par[0];
    d_m[0] = 0.0;
}

}  // namespace

TEST(RegisteredModels, HaveTheirDerivativeVectorsClearedUnlessTheyWriteEveryEntry)
{
    // A model registered without the mark, and one whose laws are of
    // another number of species, are called on cleared vectors; with the
    // mark, the stacked integration hands the model the solver's vector as
    // it is, which holds an earlier derivative on most calls.
    struct Case {
        bool mark;
        int species;
        bool cleared;
    };
    for (const Case& c : {Case{false, 1, true}, Case{true, 2, true}, Case{true, 1, false}}) {
        tovi::RateLaws laws;
        laws.rates = decay_rates;
        laws.species = c.species;
        laws.labels = {"decay", "threshold"};
        laws.writes_every_entry = c.mark;
        tovi::register_rate_laws(reinterpret_cast<const void*>(&decay_counting), nullptr, laws);
        tovi::LnaIntegrationRecord record;
        std::vector<double> y = {1.0, 0.0, 0.0};
        double par = k;
        uncleared_calls = 0;
        tovi::integrate_lna(record, tovi::LnaSystem{decay_counting, decay_jacobian, 1}, 1,
                            y.data(), 0.0, 0.5, &par, 1e-8, 1e-10);
        EXPECT_NEAR(y[0], std::exp(-0.5 * k), 1e-6);
        if (c.cleared)
            EXPECT_EQ(uncleared_calls, 0);
        else
            EXPECT_GT(uncleared_calls, record.rhs_calls() / 2);
        tovi::forget_rate_laws(reinterpret_cast<const void*>(&decay_counting), nullptr);
    }
}
