// The objectives on the log-parameter scale, their adaptors for GSL, and the
// checks shared by the fitting loops.

#include <cmath>
#include <cstdio>
#include <vector>

#include <gsl/gsl_deriv.h>
#include <gsl/gsl_math.h>

#include "contracts/fitting/inference.h"
#include "contracts/fitting/minimise.h"
#include "contracts/likelihood.h"

namespace tovi {

namespace {

// Step of the central differences of the gradient, on the log scale.
constexpr double gradient_step = 1e-5;

// A null vector is reported as having 0 entries. A negative length converts to a huge size_t that
// no real vector has, so it is refused too.
void require_length(const gsl_vector* x, int length, const char* routine)
{
    if (x == nullptr || x->size != static_cast<std::size_t>(length)) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "%s: the point has %zu entries but %d are needed", routine,
                      x == nullptr ? std::size_t{0} : x->size, length);
        throw Error(message);
    }
}

// llik takes a handle; the objectives hold the record's address itself.
double minus_llik(model_context* record, double* theta)
{
    model_context* handle = record;
    // The sign turns the maximum of the likelihood into the minimum GSL searches for; a NaN stays
    // NaN.
    return -tovi::llik(&handle, theta);
}

// The natural-scale array of the profile objectives: the fixed values in
// their places, exp(x) in order everywhere else. fixed2 is -1 for one fixed
// parameter.
std::vector<double> profile_theta(const gsl_vector* x, const model_context* record,
                                  int fixed2, double value2)
{
    std::vector<double> theta(record->npar);
    // i runs over all parameters, j only over the free ones. With npar 4, pindex 1 and fixed2 3,
    // the result is exp(x0), pvalue, exp(x1), value2. The fixed indices must be distinct and
    // within 0 to npar - 1, otherwise more entries are read from x than the callers' length checks
    // allow for.
    std::size_t j = 0;
    for (int i = 0; i < record->npar; ++i) {
        if (i == record->pindex)
            theta[i] = record->pvalue;
        else if (i == fixed2)
            theta[i] = value2;
        else
            theta[i] = std::exp(gsl_vector_get(x, j++));
    }
    return theta;
}

}  // namespace

double my_f(const gsl_vector* x, model_context* record)
{
    const int npar = record->npar;
    require_length(x, npar, "my_f");
    std::vector<double> theta(npar);
    for (int i = 0; i < npar; ++i)
        theta[i] = std::exp(gsl_vector_get(x, i));

    // Only the exact value 1 switches the penalty on.
    const bool penalised = record->penalise == 1;
    double barrier = 0.0;
    if (penalised) {
        // The barrier keeps each rate inside (0, 3); under method 1 the rate
        // is measured on the concentration scale.
        const double log_size = std::log(static_cast<double>(record->system_size));
        // Subtracting (order - 1) * log_size divides the rate by system_size^(order - 1). With
        // size 100 and exp(x) = 0.5, an order of 2 gives w = 0.005, and an order of 1 leaves 0.5.
        for (int i = 0; i < npar; ++i) {
            const double w = record->method == method_concentrations
                                 ? std::exp(gsl_vector_get(x, i) -
                                            (record->orders[i] - 1) * log_size)
                                 : theta[i];
            // The sum peaks at w = 1.5 with about -0.288 and falls equally towards both ends: w =
            // 0.01 and w = 2.99 both give about -4.609. At w = 3 it is minus infinity, and beyond
            // 3 the second logarithm is NaN, which makes the objective NaN.
            barrier += std::log(w) + std::log(1.0 - w / 3.0);
        }
    }
    const double value = minus_llik(record, theta.data());
    // Subtracted because the result is minimised: with weight 2, a barrier of -0.288 raises the
    // value by about 0.575.
    return penalised ? value - record->penalty_weight * barrier : value;
}

// Rebuilds the whole parameter array on each call, so a change to base_logpar or pindex takes
// effect at the next evaluation. The penalty is not applied here.
double mlik(double v, model_context* record)
{
    const int npar = record->npar;
    // Native callers fill pindex and base_logpar themselves; an index outside
    // the parameter array would be written past its end.
    if (record->pindex < 0 || record->pindex >= npar) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "mlik: pindex is %d but must lie between 0 and npar - 1 = %d",
                      record->pindex, npar - 1);
        throw Error(message);
    }
    // Only null can be detected: a bare pointer carries no length, so the caller must guarantee
    // npar entries.
    if (record->base_logpar == nullptr)
        throw Error("mlik: the record's base_logpar must point at npar log-parameters");
    std::vector<double> theta(npar);
    for (int j = 0; j < npar; ++j)
        theta[j] = std::exp(record->base_logpar[j]);
    // Replaces the entry just computed from base_logpar, whose own value at pindex therefore has
    // no effect on the result.
    theta[record->pindex] = std::exp(v);
    return minus_llik(record, theta.data());
}

// Differentiates one coordinate at a time by moving pindex along and letting GSL vary mlik's
// argument. Neither pindex nor base_logpar is restored, so a caller that uses mlik afterwards must
// set both again, above all once x is gone.
void numgrad(const gsl_vector* x, model_context* record, gsl_vector* g)
{
    const int npar = record->npar;
    require_length(x, npar, "numgrad");
    require_length(g, npar, "numgrad");
    // mlik indexes base_logpar as a plain array, so a stride would make it read the wrong entries.
    // g may have any stride, as it is written through gsl_vector_set.
    if (x->stride != 1)
        throw Error("numgrad: the point must be a contiguous vector");

    // mlik reads the other coordinates through base_logpar, so the record
    // points into x itself for the length of the gradient.
    record->base_logpar = const_cast<double*>(x->data);
    gsl_function partial{mlik_gsl, record};
    // Collects what mlik_gsl parks. When rethrow() throws under numgrad_gsl, unwinding closes this
    // scope before the handler there runs, so the exception is parked again in the minimiser's own
    // scope.
    ParkedError parked;
    for (int i = 0; i < npar; ++i) {
        record->pindex = i;
        double derivative = 0.0;
        double abserr = 0.0;
        // On the log scale a step of 1e-5 is a relative change of about 0.001 % in the rate,
        // whatever its size. The error estimate abserr is not used.
        gsl_deriv_central(&partial, gsl_vector_get(x, i), gradient_step, &derivative, &abserr);
        // Runs before the store, so the NaN of a failed evaluation never enters g; the entries
        // below i have been written by then.
        parked.rethrow();
        gsl_vector_set(g, i, derivative);
    }
}

void my_fdf(const gsl_vector* x, model_context* record, double* f, gsl_vector* g)
{
    *f = tovi::my_f(x, record);
    // Reached only when my_f succeeded, so a failing likelihood costs no gradient evaluations.
    tovi::numgrad(x, record, g);
}

// No exponential and no penalty. llik receives the vector's own storage, not a copy as in my_f,
// which is why the entries must be contiguous.
double my_f2(const gsl_vector* x, model_context* record)
{
    require_length(x, record->npar, "my_f2");
    if (x->stride != 1)
        throw Error("my_f2: the parameters must be a contiguous vector");
    return minus_llik(record, x->data);
}

double proflik_f(const gsl_vector* x, model_context* record)
{
    require_length(x, record->npar - 1, "proflik_f");
    // The index -1 matches no parameter, so the value 0.0 is never placed.
    std::vector<double> theta = profile_theta(x, record, -1, 0.0);
    return minus_llik(record, theta.data());
}

double proflik2_f(const gsl_vector* x, model_context* record)
{
    require_length(x, record->npar - 2, "proflik2_f");
    // Both fixed values are on the natural scale and enter without exp, unlike the entries of x.
    std::vector<double> theta = profile_theta(x, record, record->pindex2, record->pvalue2);
    return minus_llik(record, theta.data());
}

// Adaptors. Each one either returns the objective's value or parks what it
// threw and returns NaN (a gradient is left as it is).

double my_f_gsl(const gsl_vector* x, void* params) noexcept
{
    if (ParkedError::pending())
        return GSL_NAN;
    try {
        return tovi::my_f(x, static_cast<model_context*>(params));
    } catch (...) {
        ParkedError::park();
        return GSL_NAN;
    }
}

void numgrad_gsl(const gsl_vector* x, void* params, gsl_vector* g) noexcept
{
    if (ParkedError::pending())
        return;
    try {
        // If a later coordinate fails, the entries before it are already new, so g is not usable
        // until the caller has checked with rethrow().
        tovi::numgrad(x, static_cast<model_context*>(params), g);
    } catch (...) {
        ParkedError::park();
    }
}

void my_fdf_gsl(const gsl_vector* x, void* params, double* f, gsl_vector* g) noexcept
{
    // f is an output that GSL reads after the call, so it is set even when nothing is evaluated.
    if (ParkedError::pending()) {
        *f = GSL_NAN;
        return;
    }
    try {
        tovi::my_fdf(x, static_cast<model_context*>(params), f, g);
    } catch (...) {
        ParkedError::park();
        *f = GSL_NAN;
    }
}

// Run by gsl_deriv_central inside numgrad, so the pending check looks at numgrad's scope, the
// innermost one, and not at the minimiser's.
double mlik_gsl(double v, void* params) noexcept
{
    if (ParkedError::pending())
        return GSL_NAN;
    try {
        return tovi::mlik(v, static_cast<model_context*>(params));
    } catch (...) {
        ParkedError::park();
        return GSL_NAN;
    }
}

double proflik_f_gsl(const gsl_vector* x, void* params) noexcept
{
    if (ParkedError::pending())
        return GSL_NAN;
    try {
        return tovi::proflik_f(x, static_cast<model_context*>(params));
    } catch (...) {
        ParkedError::park();
        return GSL_NAN;
    }
}

double proflik2_f_gsl(const gsl_vector* x, void* params) noexcept
{
    if (ParkedError::pending())
        return GSL_NAN;
    try {
        return tovi::proflik2_f(x, static_cast<model_context*>(params));
    } catch (...) {
        ParkedError::park();
        return GSL_NAN;
    }
}

void require_fit_vectors(const model_context* record, const char* routine, int least,
                         bool with_steps)
{
    char message[256];
    // Tested before the conversion to size_t, which would turn a negative npar into a huge count.
    if (record->npar < least) {
        std::snprintf(message, sizeof message, "%s: npar is %d but must be at least %d",
                      routine, record->npar, least);
        throw Error(message);
    }
    const std::size_t npar = static_cast<std::size_t>(record->npar);
    const char* bad = nullptr;
    // logpar is examined first, so when both vectors are wrong the message names logpar.
    if (record->logpar == nullptr || record->logpar->size != npar)
        bad = "logpar";
    else if (with_steps && (record->steps == nullptr || record->steps->size != npar))
        bad = "steps";
    if (bad != nullptr) {
        std::snprintf(message, sizeof message,
                      "%s: the record's %s must be a vector of npar = %d entries", routine,
                      bad, record->npar);
        throw Error(message);
    }
}

void require_tolerance(const model_context* record, const char* routine, const char* what)
{
    // The negated comparison also refuses NaN, for which >= is false; exactly 0 passes.
    if (!(record->tol >= 0.0)) {
        char message[256];
        std::snprintf(message, sizeof message, "%s: the %s tolerance is %g; it must be at least 0",
                      routine, what, record->tol);
        throw Error(message);
    }
}

}  // namespace tovi
