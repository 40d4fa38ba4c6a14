// The registry of the loaded models' rate laws and the check of visited
// states (rate_laws.h).

#include "rate_laws.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "error.h"
#include "lna.h"

namespace tovi {

namespace {

// Written on the R thread when a model's symbols are resolved, read by the
// integrations on any thread. Entries are never removed: a loaded model
// library stays loaded for the session.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<const void*, std::shared_ptr<const RateLaws>> laws;
};

Registry& registry()
{
    static Registry the;
    return the;
}

// The rates of the calling thread's last check and their domains, grown to
// the largest network met, so that a check allocates nothing once it has
// run.
struct RateScratch {
    std::vector<double> rates;
    std::vector<int> in_domain;
};

RateScratch& rate_scratch()
{
    thread_local RateScratch scratch;
    return scratch;
}

}  // namespace

std::string rate_text(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void register_rate_laws(const void* lna, const void* sampler, RateLaws laws)
{
    auto shared = std::make_shared<const RateLaws>(std::move(laws));
    std::unique_lock<std::shared_mutex> lock(registry().mutex);
    for (const void* address : {lna, sampler}) {
        if (address != nullptr)
            registry().laws[address] = shared;
    }
}

std::shared_ptr<const RateLaws> find_rate_laws(const void* address)
{
    std::shared_lock<std::shared_mutex> lock(registry().mutex);
    const auto found = registry().laws.find(address);
    return found == registry().laws.end() ? nullptr : found->second;
}

Error rate_law_error(const RateLaws& laws, const RateLawFault& fault)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.10g", fault.time);
    const std::string& label = laws.labels.at(static_cast<std::size_t>(fault.reaction));
    return Error("the rate of reaction " + label + " is " + rate_text(fault.value) +
                     " at t = " + time +
                     " in the LNA; a rate must be finite and non-negative at every state the "
                     "LNA reaches (check its rate law and the parameters)",
                 fault);
}

RateLawCheck::RateLawCheck(std::shared_ptr<const RateLaws> laws, const double* par, int neq,
                           int blocks)
    : par_(par)
{
    // Only states laid out as the LNA of the registered model are checked;
    // a native caller may integrate the equations in some other way.
    if (laws == nullptr || laws->rates == nullptr || blocks < 1 ||
        neq != lna_neq(laws->species) * blocks)
        return;
    laws_ = std::move(laws);
    stride_ = lna_neq(laws_->species);
    blocks_ = blocks;
    RateScratch& scratch = rate_scratch();
    if (scratch.rates.size() < laws_->labels.size()) {
        scratch.rates.resize(laws_->labels.size());
        scratch.in_domain.resize(laws_->labels.size());
    }
}

void RateLawCheck::accepted(double t, const double* y)
{
    if (laws_ == nullptr)
        return;
    const int reactions = static_cast<int>(laws_->labels.size());
    RateScratch& scratch = rate_scratch();
    double* rates = scratch.rates.data();
    int* in_domain = scratch.in_domain.data();
    for (int b = 0; b < blocks_; ++b) {
        laws_->rates(y + static_cast<std::ptrdiff_t>(b) * stride_, par_, rates, in_domain);
        for (int r = 0; r < reactions; ++r) {
            const bool fails = std::isfinite(rates[r]) ? rates[r] < 0.0 && in_domain[r] != 0
                                                       : true;
            if (fails)
                throw rate_law_error(*laws_, RateLawFault{r, t, rates[r], b});
        }
    }
}

}  // namespace tovi
