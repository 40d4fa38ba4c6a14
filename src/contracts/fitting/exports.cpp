// The inference functions under their exported names, for native callers
// (the profiles, proflik and proflik2, are with the other contracts in
// src/contracts).
//
// Each is a boundary (boundary.h) that holds GSL's error handler for the
// call, so a GSL failure becomes a tovi::Error and ends only the R call.

#include "contracts/fitting/inference.h"
#include "contracts/fitting/report.h"
#include "support/boundary.h"
#include "support/gsl_support.h"

extern "C" {

double my_f(const gsl_vector* x, void* params)
{
    double result = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        result = tovi::my_f(x, static_cast<model_context*>(params));
    });
    return result;
}

void my_fdf(const gsl_vector* x, void* params, double* f, gsl_vector* g)
{
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::my_fdf(x, static_cast<model_context*>(params), f, g);
    });
}

void numgrad(const gsl_vector* x, void* params, gsl_vector* g)
{
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::numgrad(x, static_cast<model_context*>(params), g);
    });
}

double mlik(double v, void* params)
{
    double result = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        result = tovi::mlik(v, static_cast<model_context*>(params));
    });
    return result;
}

double mlik2(double v, void* params)
{
    double result = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        result = tovi::mlik(v, static_cast<model_context*>(params));
    });
    return result;
}

double my_f2(const gsl_vector* x, void* params)
{
    double result = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        result = tovi::my_f2(x, static_cast<model_context*>(params));
    });
    return result;
}

int optim(model_context** ctx)
{
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::optim(ctx);
    });
    return 0;
}

int optim2(model_context** ctx)
{
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::optim2(ctx);
    });
    return 0;
}

// No GslErrorScope here, unlike everywhere else: f is the caller's, and may
// be a boundary that ends the R call by a jump (the exported my_f on a
// failed likelihood), which must find no destructor on the way. hessian
// checks its arguments before it touches H, so none of the GSL accessors it
// uses can reach GSL's error handler.
int hessian(const gsl_vector* x, objective_fn f, void* params, double h, gsl_matrix* H)
{
    int status = 0;
    tovi::guard([&] { status = tovi::hessian(x, f, params, h, H); });
    return status;
}

SEXP varcov(model_context** ctx, gsl_vector* x, int /*unused*/)
{
    tovi::ReportSlots slots;
    SEXP report = PROTECT(tovi::alloc_report((*ctx)->npar, true, &slots));
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::varcov(ctx, x, slots.uc, slots.es, slots.lc);
    });
    UNPROTECT(1);
    return report;
}

SEXP genres(model_context** ctx, gsl_vector* x, int /*unused*/)
{
    tovi::ReportSlots slots;
    SEXP report = PROTECT(tovi::alloc_report((*ctx)->npar, false, &slots));
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        tovi::genres(ctx, x, slots.es);
    });
    UNPROTECT(1);
    return report;
}

}  // extern "C"
