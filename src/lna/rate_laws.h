// The rate laws of the loaded models, and the check of the states an
// integration visits against them.
//
// A generated model carries, beside its LNA equations, the function
// tovi_rates (rate_laws_fn) that evaluates the macroscopic rate of every
// reaction at an LNA state. The R layer registers it, with the reaction
// labels, under the addresses of the model's LNA equations and of its path
// sampler's derivative when it resolves the model's symbols; the
// integrations find it by the derivative function they are given, so every
// way of integrating a model (trajectories, likelihoods, fits, the path
// sampler) checks the same rates without a further argument. A model
// without rate laws (a hand-written file) is integrated unchecked.
//
// A rate that is not finite, or negative where the concentrations it reads
// are not, at a state the integration reaches (its start, a step the
// solver accepted, the output time) ends the integration with a tovi::Error that carries the
// RateLawFault (error.h). Trial stages of a step are not
// checked: the step may still be rejected, and the solver backs off.
#pragma once

#include <string>
#include <vector>

#include "solver/solver.h"
#include "support/error.h"

extern "C" {

// The rates a(phi) of every reaction at the time t and the LNA state y (its
// first values are the concentrations of the species the LNA runs on) for
// the parameters par (followed by the numbers of the inputs' piece, as the
// LNA equations read them), into a; in_domain[r] is 1 where every concentration that the rate of
// reaction r reads is at least 0, else 0. A rate law must be non-negative
// on that domain only: the LNA itself may reach concentrations below zero
// (its Gaussian draws, the filter's updates, the solver's rounding of a
// species that has run out), where a mass-action rate is negative too.
typedef void (*rate_laws_fn)(double t, const double* y, const double* par, double* a,
                             int* in_domain);

}  // extern "C"

namespace tovi {

struct RateLaws {
    rate_laws_fn rates = nullptr;
    int species = 0;                  // of the LNA state
    std::vector<std::string> labels;  // one per reaction
    // Whether the model's LNA equations write every entry of their
    // derivative vector, so that a caller need not clear it before each
    // call (a generated model says so; see integrate_lna).
    bool writes_every_entry = false;
};

// Records laws for the model functions at lna and sampler (either may be
// null). A later registration of an address replaces the earlier one. Only
// the R thread registers and forgets.
void register_rate_laws(const void* lna, const void* sampler, RateLaws laws);

// Forgets the rate laws of the model functions at lna and sampler.
void forget_rate_laws(const void* lna, const void* sampler);

// The rate laws registered for the model function at address, or null. The
// laws stay valid for the session, whatever is registered or forgotten
// later. Any thread; costs one atomic load and a hash lookup.
const RateLaws* find_rate_laws(const void* address);

// The check of one integration: blocks LNA states of laws->species species,
// one after another, each checked at the start, at every state the solver
// accepts (through SolverState::observer) and at the output state
// (accepted() called by the integration). Inactive, and free, when laws is null or the
// states are not LNA states of that size.
class RateLawCheck : public StepObserver {
public:
    RateLawCheck(const RateLaws* laws, const double* par, int neq, int blocks);

    bool active() const { return laws_ != nullptr; }
    // Throws tovi::Error with the RateLawFault of the first reaction whose
    // rate fails at (t, y).
    void accepted(double t, const double* y) override;

private:
    const RateLaws* laws_ = nullptr;
    const double* par_;
    double* rates_ = nullptr;  // the calling thread's scratch
    int* in_domain_ = nullptr;
    int stride_ = 0;
    int blocks_ = 0;
};

// The error of a fault of laws, its text naming the reaction, the rate and
// the time.
Error rate_law_error(const RateLaws& laws, const RateLawFault& fault);

// A rate for a message, in R's words where it is not finite ("NaN", "-Inf").
std::string rate_text(double value);

}  // namespace tovi
