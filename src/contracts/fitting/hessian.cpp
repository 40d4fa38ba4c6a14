// The numerical Hessian, the variance-covariance matrix of the log-parameter
// estimates and the two reports of a fit.

#include <cmath>
#include <cstdio>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

#include "contracts/fitting/inference.h"
#include "support/gsl_support.h"
#include "support/host.h"

namespace tovi {

namespace {

// The 97.5 % point of the standard normal: the limits are estimate +/- this
// many standard errors on the log scale.
constexpr double normal_quantile = 1.959964;

// my_f in the multimin form for hessian, which is our own C++ code: an
// exception from the likelihood may pass through it, unlike through GSL.
double minus_loglik_at(const gsl_vector* x, void* params)
{
    return tovi::my_f(x, static_cast<model_context*>(params));
}

void require_estimates(const model_context* record, const gsl_vector* x, const char* routine)
{
    if (x == nullptr || record->npar < 1 ||
        x->size != static_cast<std::size_t>(record->npar)) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "%s: the estimates must be a vector of npar = %d entries", routine,
                      record->npar);
        throw Error(message);
    }
}

}  // namespace

int hessian(const gsl_vector* x, objective_fn f, void* params, double h, gsl_matrix* H)
{
    if (f == nullptr || H == nullptr)
        return GSL_EINVAL;
    if (x == nullptr || x->size == 0)
        return GSL_EINVAL;
    if (H->size1 != x->size)
        return GSL_EINVAL;
    if (H->size1 != H->size2)
        return GSL_EINVAL;
    // Written so that a NaN step is refused as well.
    if (!(h > 0.0))
        return GSL_EDOM;

    const std::size_t n = x->size;
    // The working point is the last row of H. Its own entry H(n-1, n-1) is
    // the last one written, and the rest of the row is filled by the mirror.
    gsl_vector_view row = gsl_matrix_row(H, n - 1);
    gsl_vector* point = &row.vector;
    gsl_vector_memcpy(point, x);

    const double f0 = f(point, params);
    const double two_h_squared = (2.0 * h) * (2.0 * h);
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = gsl_vector_get(point, i);
        {
            gsl_vector_set(point, i, xi + 2.0 * h);
            const double a = f(point, params);
            gsl_vector_set(point, i, xi + h);
            const double b = f(point, params);
            gsl_vector_set(point, i, xi - 2.0 * h);
            const double c = f(point, params);
            gsl_vector_set(point, i, xi - h);
            const double d = f(point, params);
            gsl_vector_set(point, i, xi);
            // The five-point second difference, divided by 12 h^2.
            gsl_matrix_set(H, i, i,
                           (16.0 * (d + b) - (30.0 * f0 + a + c)) / (3.0 * two_h_squared));
        }
        for (std::size_t j = i + 1; j < n; ++j) {
            const double xj = gsl_vector_get(point, j);
            gsl_vector_set(point, i, xi + h);
            gsl_vector_set(point, j, xj + h);
            const double p = f(point, params);
            gsl_vector_set(point, j, xj - h);
            const double q = f(point, params);
            gsl_vector_set(point, i, xi - h);
            const double r = f(point, params);
            gsl_vector_set(point, j, xj + h);
            const double s = f(point, params);
            gsl_vector_set(point, i, xi);
            gsl_vector_set(point, j, xj);
            gsl_matrix_set(H, i, j, ((r + p) - (q + s)) / two_h_squared);
            host_poll_interrupt();
        }
        host_poll_interrupt();
    }

    for (std::size_t k = 1; k < n; ++k) {
        for (std::size_t l = 0; l < k; ++l)
            gsl_matrix_set(H, k, l, gsl_matrix_get(H, l, k));
    }
    return GSL_SUCCESS;
}

void varcov(model_context** ctx, const gsl_vector* x, double* uc, double* es, double* lc)
{
    model_context* record = *ctx;
    require_estimates(record, x, "varcov");
    const std::size_t n = x->size;

    GslMatrix curvature = make_matrix(n, n);
    const int status =
        tovi::hessian(x, minus_loglik_at, record, record->hess_step, curvature.get());
    if (status == GSL_EDOM) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "varcov: the Hessian step hess_step is %g; it must be positive",
                      record->hess_step);
        throw Error(message);
    }
    check_gsl(status, "varcov: the Hessian");

    GslPermutation permutation = make_permutation(n);
    GslMatrix covariance = make_matrix(n, n);
    int signum = 0;
    check_gsl(gsl_linalg_LU_decomp(curvature.get(), permutation.get(), &signum),
              "varcov: the LU factorisation of the Hessian");
    if (gsl_linalg_LU_invert(curvature.get(), permutation.get(), covariance.get()) !=
        GSL_SUCCESS)
        throw Error("varcov: the Hessian of minus the log-likelihood is singular at the "
                    "estimates, so they have no variance-covariance matrix (is a parameter "
                    "without influence on the likelihood?)");

    for (std::size_t i = 0; i < n; ++i) {
        const double estimate = gsl_vector_get(x, i);
        // A negative variance has no square root: its limits are NaN.
        const double variance = gsl_matrix_get(covariance.get(), i, i);
        const double half_width = normal_quantile * std::sqrt(variance);
        double scale = 1.0;
        if (record->method == method_molecules) {
            // Back from the molecule-count scale of the fit to the
            // concentration scale of the starting values.
            scale = std::pow(static_cast<double>(record->system_size),
                             static_cast<double>(record->orders[i] - 1));
        }
        uc[i] = std::exp(estimate + half_width) * scale;
        es[i] = std::exp(estimate) * scale;
        lc[i] = std::exp(estimate - half_width) * scale;
    }
}

void genres(model_context** ctx, const gsl_vector* x, double* es)
{
    require_estimates(*ctx, x, "genres");
    // No conversion for any method: under method 0 these are molecule-scale
    // rates.
    for (std::size_t i = 0; i < x->size; ++i)
        es[i] = std::exp(gsl_vector_get(x, i));
}

}  // namespace tovi
