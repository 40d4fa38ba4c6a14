// calclik: the log-likelihood of an observed time series at one parameter array.
//
//   .Call("calclik", model, npar, neq, system_size, rtol, atol, data, nrows,
//         stride, orders, parameters, method, PACKAGE = "tovi")
//
// data holds nrows rows of stride doubles (an R matrix with stride rows and
// one column per observation time): the time, then the counts of the
// stride - 1 species. The result is a numeric vector of length 1.

#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "arguments.h"
#include "boundary.h"
#include "gsl_support.h"
#include "likelihood.h"
#include "model_context.h"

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
    record.neq = check.integer_scalar(neq, "neq");
    record.system_size = check.integer_scalar(system_size, "system_size");
    if (record.system_size < 1)
        check.fail("'system_size' must be at least 1, not %d", record.system_size);
    record.rtol = check.real_scalar(rtol, "rtol");
    record.atol = check.real_scalar(atol, "atol");
    record.nrows = check.integer_scalar(nrows, "nrows");
    if (record.nrows < 0)
        check.fail("'nrows' must be at least 0, not %d", record.nrows);
    record.stride = check.integer_scalar(stride, "stride");
    if (record.stride < 2)
        check.fail("'stride' must be at least 2 (a time and one species), not %d",
                   record.stride);
    if (record.stride > 1001)
        check.fail("'stride' is %d; at most 1000 species are supported", record.stride);
    const int species = record.stride - 1;
    if (record.neq != tovi::lna_neq(species))
        check.fail("'neq' is %d but %d species (stride %d) need n(n+5)/2 = %d equations",
                   record.neq, species, record.stride, tovi::lna_neq(species));
    const R_xlen_t cells = static_cast<R_xlen_t>(record.nrows) * record.stride;
    record.data = check.real_vector(data, "data", cells, "nrows x stride");
    record.orders = check.integer_vector(orders, "orders", record.npar, "npar");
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
        checked = check_arguments(model, npar, neq, system_size, rtol, atol, data, nrows,
                                  stride, orders, parameters, method);
    });

    model_context* record =
        reinterpret_cast<model_context*>(R_alloc(1, sizeof(model_context)));
    *record = checked;
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));

    double loglik = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::announce_method(record->method);
        loglik = tovi::llik(&record, REAL(parameters));
    });
    REAL(result)[0] = loglik;
    UNPROTECT(1);
    return result;
}
