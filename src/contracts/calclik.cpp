// calclik: the log-likelihood of an observed time series at one parameter array.
//
//   .Call("calclik", model, npar, neq, system_size, rtol, atol, data, nrows,
//         stride, orders, parameters, method, PACKAGE = "tovi")
//
// data holds nrows rows of stride doubles (an R matrix with stride rows and
// one column per observation time): the time, then the counts of the
// stride - 1 species. The result is a numeric vector of length 1.
//
// An adapter: the checked arguments become the record's likelihood part,
// which llik (likelihood.cpp) hands to the likelihood engine.

#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "contracts/contracts.h"
#include "contracts/likelihood.h"
#include "contracts/model_context.h"
#include "entry/arguments.h"
#include "support/boundary.h"

namespace {

// The record's fields, checked; data, orders and parameters point into the
// R arguments themselves.
model_context check_arguments(SEXP model, SEXP npar, SEXP neq, SEXP system_size, SEXP rtol,
                              SEXP atol, SEXP data, SEXP nrows, SEXP stride, SEXP orders,
                              SEXP parameters, SEXP method)
{
    const tovi::ArgumentChecker check("calclik");
    model_context record;
    std::memset(&record, 0, sizeof record);

    record.deriv = check.model(model, "model");
    record.npar = check.integer_scalar(npar, "npar");
    if (record.npar < 0)
        check.fail("'npar' must be at least 0, not %d", record.npar);
    record.system_size = check.system_size(system_size, "system_size");
    tovi::check_tolerances(check, rtol, atol, record);
    tovi::check_observations(check, neq, data, nrows, stride, record);
    record.orders = check.orders(orders, "orders", record.npar, "npar", record.system_size);
    record.base_logpar = check.real_vector(parameters, "parameters", record.npar, "npar");
    record.method = check.integer_scalar(method, "method");
    record.penalise = 0;
    return record;
}

}  // namespace

extern "C" SEXP calclik(SEXP model, SEXP npar, SEXP neq, SEXP system_size, SEXP rtol,
                        SEXP atol, SEXP data, SEXP nrows, SEXP stride, SEXP orders,
                        SEXP parameters, SEXP method)
{
    model_context checked;
    tovi::guard([&] {
        tovi::begin_entry_call();
        checked = check_arguments(model, npar, neq, system_size, rtol, atol, data, nrows,
                                  stride, orders, parameters, method);
    });

    model_context* record =
        reinterpret_cast<model_context*>(R_alloc(1, sizeof(model_context)));
    *record = checked;
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));

    double loglik = 0.0;
    tovi::guard([&] {
        tovi::announce_method(record->method);
        loglik = tovi::llik(&record, REAL(parameters));
    });
    SET_REAL_ELT(result, 0, loglik);
    UNPROTECT(1);
    return result;
}
