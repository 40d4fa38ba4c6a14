// The profile likelihoods under their exported names, for native callers
// that build the record themselves: boundaries (boundary.h) around the
// fitting loops of fitting/, which evaluate the likelihood through llik
// (likelihood.cpp).

#include "contracts/fitting/inference.h"
#include "support/boundary.h"
#include "support/gsl_support.h"

extern "C" {

double proflik(model_context** ctx)
{
    double result = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        result = tovi::proflik(ctx);
    });
    return result;
}

double proflik2(model_context** ctx)
{
    double result = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        result = tovi::proflik2(ctx);
    });
    return result;
}

}  // extern "C"
