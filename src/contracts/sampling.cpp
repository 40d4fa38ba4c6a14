// sample_points for native callers: the boundary around the path sampler,
// with its settings taken from the caller's likelihood record.

#include "contracts/sampling.h"
#include "support/boundary.h"

extern "C" {

gsl_vector* sample_points(const double* y0, double t0, double t1, void* params,
                          std::size_t /* unused */, model_context** ctx, odeiv_fn f)
{
    gsl_vector* result = nullptr;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        if (ctx == nullptr || *ctx == nullptr)
            throw tovi::Error("sample_points: the record handle must not be null");
        const model_context& record = **ctx;
        const tovi::PathSettings settings{record.system_size, record.neq, record.npar,
                                          record.rtol, record.atol};
        result = tovi::sample_points(y0, t0, t1, params, settings, f).release();
    });
    return result;
}

}  // extern "C"
