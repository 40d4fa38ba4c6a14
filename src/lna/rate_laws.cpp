// The registry of the loaded models' rate laws and the check of visited
// states (rate_laws.h).

#include "lna/rate_laws.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "lna/lna.h"
#include "support/error.h"

namespace tovi {

namespace {

// Written on the R thread when a model's symbols are resolved, read by the
// integrations on any thread, once per integration. Readers take the
// current map with one atomic load; a writer builds a new map and publishes
// it. Neither the maps nor the laws are ever freed (a session registers a
// handful of models), so what a reader holds stays valid.
struct Registry {
    using Map = std::unordered_map<const void*, const RateLaws*>;
    std::mutex writing;
    std::atomic<const Map*> current{nullptr};
    std::vector<std::unique_ptr<const Map>> maps;
    std::vector<std::unique_ptr<const RateLaws>> laws;

    // Publishes the current map as change leaves it (writers only).
    template <typename Change>
    void update(Change&& change)
    {
        std::lock_guard<std::mutex> lock(writing);
        const Map* now = current.load();
        auto next = now != nullptr ? std::make_unique<Map>(*now) : std::make_unique<Map>();
        change(*next);
        current.store(next.get(), std::memory_order_release);
        maps.push_back(std::move(next));
    }
};

Registry& registry()
{
    static Registry* the = new Registry();  // never destroyed: see above
    return *the;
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
    Registry& the = registry();
    auto kept = std::make_unique<const RateLaws>(std::move(laws));
    const RateLaws* entry = kept.get();
    the.update([&](Registry::Map& map) {
        for (const void* address : {lna, sampler}) {
            if (address != nullptr)
                map[address] = entry;
        }
        the.laws.push_back(std::move(kept));
    });
}

void forget_rate_laws(const void* lna, const void* sampler)
{
    registry().update([&](Registry::Map& map) {
        map.erase(lna);
        map.erase(sampler);
    });
}

const RateLaws* find_rate_laws(const void* address)
{
    const Registry::Map* map = registry().current.load(std::memory_order_acquire);
    if (map == nullptr)
        return nullptr;
    const auto found = map->find(address);
    return found == map->end() ? nullptr : found->second;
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

RateLawCheck::RateLawCheck(const RateLaws* laws, const double* par, int neq, int blocks)
    : par_(par)
{
    // Only states laid out as the LNA of the registered model are checked;
    // a native caller may integrate the equations in some other way.
    if (laws == nullptr || laws->rates == nullptr || blocks < 1 ||
        neq != lna_neq(laws->species) * blocks)
        return;
    laws_ = laws;
    stride_ = lna_neq(laws_->species);
    blocks_ = blocks;
    // The thread's scratch is found once here, not at every step.
    RateScratch& scratch = rate_scratch();
    if (scratch.rates.size() < laws_->labels.size()) {
        scratch.rates.resize(laws_->labels.size());
        scratch.in_domain.resize(laws_->labels.size());
    }
    rates_ = scratch.rates.data();
    in_domain_ = scratch.in_domain.data();
}

void RateLawCheck::accepted(double t, const double* y)
{
    if (laws_ == nullptr)
        return;
    const int reactions = static_cast<int>(laws_->labels.size());
    double* rates = rates_;
    int* in_domain = in_domain_;
    for (int b = 0; b < blocks_; ++b) {
        laws_->rates(t, y + static_cast<std::ptrdiff_t>(b) * stride_, par_, rates, in_domain);
        for (int r = 0; r < reactions; ++r) {
            const bool fails = std::isfinite(rates[r]) ? rates[r] < 0.0 && in_domain[r] != 0
                                                       : true;
            if (fails)
                throw rate_law_error(*laws_, RateLawFault{r, t, rates[r], b});
        }
    }
}

}  // namespace tovi
