// Registering a compiled model's rate laws, for R.
//
//   .Call(C_tovi_register_rate_laws, lna, sampler, rates, species, labels, complete)
//
// lna and sampler are the addresses of the model's LNA equations and of its
// path sampler's derivative (either may be NULL), rates the address of its
// tovi_rates (rate_laws.h), species the number of species its LNA state has
// and labels the reactions' labels, one per rate; complete is TRUE where
// the LNA equations write every entry of their derivative vector (a
// generated model's do), which the integrations then need not clear. Every
// later integration of the model checks its rates at the states it
// reaches. With rates NULL (and the other arguments NULL too) the model's
// rates are forgotten, so that a benchmark can measure what the check
// costs. Returns NULL.

#include <R.h>
#include <Rinternals.h>

#include <string>

#include "entry/arguments.h"
#include "lna/lna.h"
#include "lna/rate_laws.h"
#include "support/boundary.h"

namespace {

// An external pointer that is not null, or NULL (null returned).
const void* optional_address(const tovi::ArgumentChecker& check, SEXP value, const char* name)
{
    if (value == R_NilValue)
        return nullptr;
    check.model(value, name);
    return R_ExternalPtrAddr(value);
}

}  // namespace

extern "C" SEXP tovi_register_rate_laws(SEXP lna, SEXP sampler, SEXP rates, SEXP species,
                                        SEXP labels, SEXP complete)
{
    tovi::guard([&] {
        const tovi::ArgumentChecker check("tovi_register_rate_laws");
        tovi::RateLaws laws;
        const void* lna_address = optional_address(check, lna, "lna");
        const void* sampler_address = optional_address(check, sampler, "sampler");
        if (rates == R_NilValue) {
            tovi::forget_rate_laws(lna_address, sampler_address);
            return;
        }
        // check.model has seen a non-null native symbol outside this
        // library; it points at the model's tovi_rates.
        check.model(rates, "rates");
        laws.rates = reinterpret_cast<rate_laws_fn>(R_ExternalPtrAddr(rates));
        laws.species = check.integer_scalar(species, "species");
        if (laws.species < 1)
            check.fail("'species' must be at least 1, not %d", laws.species);
        check.lna_equations(laws.species, "'species'");
        if (TYPEOF(labels) != STRSXP || XLENGTH(labels) < 1)
            check.fail("'labels' must be a character vector with one label per reaction");
        for (R_xlen_t r = 0; r < XLENGTH(labels); ++r) {
            if (STRING_ELT(labels, r) == NA_STRING)
                check.fail("'labels' must not be NA (reaction %lld)",
                           static_cast<long long>(r + 1));
            laws.labels.emplace_back(CHAR(STRING_ELT(labels, r)));
        }
        laws.writes_every_entry = check.logical_flag(complete, "complete");
        tovi::register_rate_laws(lna_address, sampler_address, std::move(laws));
    });
    return R_NilValue;
}
