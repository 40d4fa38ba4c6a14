// The likelihood functions under their exported names, for native callers.
//
// Each is a boundary (boundary.h) that holds GSL's error handler for the
// call, so that any failure becomes a tovi::Error and ends only the R call.
// The restarting methods do not read their record; logdens3 reads the
// series' first row from it.

#include "contracts/likelihood.h"
#include "support/boundary.h"

extern "C" {

double ldmvnorm(int n, const gsl_vector* x, const gsl_vector* mean, const gsl_matrix* Sigma)
{
    double result = 0.0;
    tovi::guard([&] {
        tovi::GslErrorScope gsl_errors;
        result = tovi::ldmvnorm(n, x, mean, Sigma);
    });
    return result;
}

double logdens(const double* obs_from, const double* obs_to, const int* system_size,
               const double* t_from, const double* t_to, double* theta, int npar, int neq,
               int n, const double* rtol, const double* atol, deriv_fn deriv,
               model_context** /*ctx*/)
{
    double result = 0.0;
    tovi::guard([&] {
        result = tovi::logdens(obs_from, obs_to, system_size, t_from, t_to, theta, npar, neq,
                               n, rtol, atol, deriv, nullptr);
    });
    return result;
}

double logdens2(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                model_context** /*ctx*/)
{
    double result = 0.0;
    tovi::guard([&] {
        result = tovi::logdens2(obs_from, obs_to, system_size, t_from, t_to, theta, npar,
                                neq, n, rtol, atol, deriv, nullptr);
    });
    return result;
}

double logdens3(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                model_context** ctx)
{
    double result = 0.0;
    tovi::guard([&] {
        result = tovi::logdens3(obs_from, obs_to, system_size, t_from, t_to, theta, npar,
                                neq, n, rtol, atol, deriv, (*ctx)->data);
    });
    return result;
}

double logdens4(model_context** ctx, double* theta)
{
    double result = 0.0;
    tovi::guard([&] { result = tovi::logdens4(tovi::likelihood_input(**ctx), theta); });
    return result;
}

double llik(model_context** ctx, double* theta)
{
    double result = 0.0;
    tovi::guard([&] { result = tovi::llik(ctx, theta); });
    return result;
}

}  // extern "C"
