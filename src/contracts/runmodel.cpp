// runmodel: maximum-likelihood fit of the rate parameters of a model.
//
//   .Call("runmodel", model, npar, neq, maxiter, system_size, tol, hess_step,
//         rtol, atol, data, nrows, stride, orders, parameters, optimiser,
//         method, report, PACKAGE = "tovi")
//
// The log-likelihood is maximised over the log-parameters from the starting
// values `parameters` (natural scale), with the Nelder-Mead simplex
// (optimiser 0) or BFGS on numerical gradients (any other optimiser). The
// result is list(UC, ES, LC), the estimates with approximate 95 % limits
// (report 1), or list(ES), the estimates alone (any other report).
//
// Under method 0 the likelihood works on molecule counts, so the fit does
// too: each starting rate is moved from the concentration scale to the
// count scale by system_size^(1 - order). The limits report moves the
// estimates back; the estimates-only report gives them on the count scale.
//
// An adapter: the checked arguments become the record, which the fitting
// loops (fitting/) move and which llik (likelihood.cpp) hands to the
// likelihood engine at every evaluation.

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "contracts/contracts.h"
#include "contracts/fitting/inference.h"
#include "contracts/fitting/report.h"
#include "contracts/model_context.h"
#include "entry/arguments.h"
#include "support/boundary.h"
#include "support/gsl_support.h"

namespace {

// What the checks establish: the record's fields from the arguments (data,
// orders and base_logpar still pointing into the R arguments), and the
// settings that decide the course of the fit.
struct FitRequest {
    model_context record;
    double tol_argument;
    int optimiser;
    int report;
    R_xlen_t data_length;
    R_xlen_t parameter_count;
};

constexpr int optimiser_simplex = 0;
constexpr int optimiser_bfgs_default_tol = 1;
constexpr int report_limits = 1;

FitRequest check_arguments(SEXP model, SEXP npar, SEXP neq, SEXP maxiter, SEXP system_size,
                           SEXP tol, SEXP hess_step, SEXP rtol, SEXP atol, SEXP data,
                           SEXP nrows, SEXP stride, SEXP orders, SEXP parameters,
                           SEXP optimiser, SEXP method, SEXP report)
{
    const tovi::ArgumentChecker check("runmodel");
    FitRequest request{};
    model_context& record = request.record;

    record.deriv = check.model(model, "model");
    record.npar = check.integer_scalar(npar, "npar");
    if (record.npar < 1)
        check.fail("'npar' must be at least 1, not %d", record.npar);
    record.maxiter = check.integer_scalar(maxiter, "maxiter");
    record.system_size = check.system_size(system_size, "system_size");

    request.optimiser = check.integer_scalar(optimiser, "optimiser");
    if (request.optimiser == optimiser_bfgs_default_tol) {
        // Any value will do: a tolerance that is not positive (NaN included)
        // is replaced by 1.
        request.tol_argument = check.real_value(tol, "tol");
    } else {
        request.tol_argument = check.real_scalar(tol, "tol");
        if (request.tol_argument < 0.0)
            check.fail("'tol' is %g but optimiser %d needs a tolerance of at least 0 (only "
                       "optimiser 1 replaces a tolerance that is not positive by 1)",
                       request.tol_argument, request.optimiser);
    }

    request.report = check.integer_scalar(report, "report");
    record.hess_step = check.real_scalar(hess_step, "hess_step");
    if (request.report == report_limits && !(record.hess_step > 0.0))
        check.fail("'hess_step' is %g but the Hessian behind the confidence limits "
                   "(report 1) needs a positive step",
                   record.hess_step);
    tovi::check_tolerances(check, rtol, atol, record);

    tovi::check_observations(check, neq, data, nrows, stride, record);
    request.data_length = XLENGTH(data);

    record.base_logpar = check.real_vector(parameters, "parameters", record.npar, "npar");
    request.parameter_count = XLENGTH(parameters);
    for (int i = 0; i < record.npar; ++i) {
        // The fit moves logarithms, and only a positive value has one.
        if (!(record.base_logpar[i] > 0.0))
            check.fail("'parameters' must be positive (the fit works on their logarithms), "
                       "but element %d is %g",
                       i + 1, record.base_logpar[i]);
    }
    record.orders = check.orders(orders, "orders", request.parameter_count,
                                 "one order per element of 'parameters'", record.system_size);
    record.method = check.integer_scalar(method, "method");
    record.penalise = 0;
    return request;
}

template <typename T>
T* transient_copy(const T* values, R_xlen_t count)
{
    if (count == 0)
        return nullptr;
    T* copy = reinterpret_cast<T*>(R_alloc(static_cast<std::size_t>(count), sizeof(T)));
    std::memcpy(copy, values, static_cast<std::size_t>(count) * sizeof(T));
    return copy;
}

// Starting point and steps, the optimiser, then the report, with logpar and
// steps living for exactly the length of the fit.
void fit(model_context* record, const FitRequest& request, const double* start,
         const tovi::ReportSlots& slots)
{
    const std::size_t npar = static_cast<std::size_t>(record->npar);
    tovi::GslVector logpar = tovi::make_vector_zero(npar);
    for (std::size_t i = 0; i < npar; ++i)
        gsl_vector_set(logpar.get(), i, std::log(start[i]));
    tovi::GslVector steps = tovi::make_vector(npar);
    gsl_vector_set_all(steps.get(), 1.0);

    if (request.optimiser == optimiser_bfgs_default_tol) {
        record->tol = request.tol_argument > 0.0 ? request.tol_argument : 1.0;
    } else {
        // The simplex starts with a step of tol in every direction.
        gsl_vector_set_all(steps.get(), request.tol_argument);
        record->tol = request.tol_argument;
    }

    if (record->method == tovi::method_molecules) {
        const double log_size = std::log(static_cast<double>(record->system_size));
        for (std::size_t i = 0; i < npar; ++i) {
            const int exponent = 1 - record->orders[i];
            gsl_vector_set(logpar.get(), i,
                           log_size * exponent + gsl_vector_get(logpar.get(), i));
        }
    }

    record->logpar = logpar.get();
    record->steps = steps.get();
    model_context* handle = record;
    if (request.optimiser == optimiser_simplex)
        tovi::optim(&handle);
    else
        tovi::optim2(&handle);

    if (request.report == report_limits)
        tovi::varcov(&handle, logpar.get(), slots.uc, slots.es, slots.lc);
    else
        tovi::genres(&handle, logpar.get(), slots.es);
    record->logpar = nullptr;
    record->steps = nullptr;
}

}  // namespace

extern "C" SEXP runmodel(SEXP model, SEXP npar, SEXP neq, SEXP maxiter, SEXP system_size,
                         SEXP tol, SEXP hess_step, SEXP rtol, SEXP atol, SEXP data, SEXP nrows,
                         SEXP stride, SEXP orders, SEXP parameters, SEXP optimiser,
                         SEXP method, SEXP report)
{
    FitRequest request{};
    tovi::guard([&] {
        tovi::begin_entry_call();
        request = check_arguments(model, npar, neq, maxiter, system_size, tol, hess_step,
                                  rtol, atol, data, nrows, stride, orders, parameters,
                                  optimiser, method, report);
    });

    // R's transient storage, reclaimed by R however the call ends. The
    // record's base_logpar stays on the parameter argument itself.
    model_context* record =
        reinterpret_cast<model_context*>(R_alloc(1, sizeof(model_context)));
    *record = request.record;
    record->data = transient_copy(request.record.data, request.data_length);
    record->orders = transient_copy(request.record.orders, request.parameter_count);
    const double* start = transient_copy(REAL(parameters), request.parameter_count);

    tovi::ReportSlots slots;
    SEXP result =
        PROTECT(tovi::alloc_report(record->npar, request.report == report_limits, &slots));
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::announce_method(record->method);
        fit(record, request, start, slots);
    });
    UNPROTECT(1);
    return result;
}
