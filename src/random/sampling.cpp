// Multivariate normal draws and the LNA path sampler.

#include <cstdarg>
#include <cstdio>
#include <vector>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_odeiv.h>
#include <gsl/gsl_randist.h>

#include "lna/rate_laws.h"
#include "random/random.h"
#include "support/host.h"

namespace tovi {

namespace {

struct OdeivStepFree {
    void operator()(gsl_odeiv_step* step) const { gsl_odeiv_step_free(step); }
};
struct OdeivControlFree {
    void operator()(gsl_odeiv_control* control) const { gsl_odeiv_control_free(control); }
};
struct OdeivEvolveFree {
    void operator()(gsl_odeiv_evolve* evolve) const { gsl_odeiv_evolve_free(evolve); }
};

using OdeivStep = std::unique_ptr<gsl_odeiv_step, OdeivStepFree>;
using OdeivControl = std::unique_ptr<gsl_odeiv_control, OdeivControlFree>;
using OdeivEvolve = std::unique_ptr<gsl_odeiv_evolve, OdeivEvolveFree>;

// Accepted integration steps between two looks for a user interrupt: an
// explicit method on a stiff model can take a very long time.
constexpr long steps_per_interrupt_check = 1000;

void require_stream(const gsl_rng* stream, const char* who)
{
    if (stream == nullptr)
        fail("%s: the random stream is not initialised; call rand_init first", who);
}

// mean + L z with L the lower Cholesky factor of var and z standard normal
// draws taken in index order. Returns false, drawing nothing, when the
// factorisation refuses var (not positive definite); the caller words the
// error for its own context.
bool draw_normal(const gsl_rng* stream, const gsl_vector* mean, const gsl_matrix* var,
                 gsl_vector* out)
{
    GslMatrix factor = make_matrix(var->size1, var->size2);
    check_gsl(gsl_matrix_memcpy(factor.get(), var), "copying the covariance");
    // GSL leaves L in the lower triangle and L^T in the upper one; the
    // product below must read the lower.
    if (gsl_linalg_cholesky_decomp(factor.get()) != GSL_SUCCESS)
        return false;

    for (size_t i = 0; i < out->size; ++i)
        gsl_vector_set(out, i, gsl_ran_ugaussian(stream));
    check_gsl(gsl_blas_dtrmv(CblasLower, CblasNoTrans, CblasNonUnit, factor.get(), out),
              "multiplying by the Cholesky factor");
    check_gsl(gsl_vector_add(out, mean), "adding the mean");
    return true;
}

void check_settings(const PathSettings& settings)
{
    const int m = settings.neq - settings.npar;
    if (m < 1)
        fail("sample_points: neq - npar = %d - %d leaves no species; at least 1 is needed",
             settings.neq, settings.npar);
    const int needed = m + m * (m + 1) / 2;
    if (needed > settings.neq)
        fail("sample_points: %d species need at least %d state values, but neq is %d", m,
             needed, settings.neq);
    if (settings.system_size <= 0)
        fail("sample_points: the system size must be positive, not %d", settings.system_size);
    // rtol is also the first trial step: with zero the integration could
    // never advance.
    if (!(settings.rtol > 0.0))
        fail("sample_points: rtol must be positive, not %g", settings.rtol);
    if (!(settings.atol >= 0.0))
        fail("sample_points: atol must be zero or positive, not %g", settings.atol);
}

// Advances y from t0 towards t1 with adaptive RKF45 steps, piece by piece
// of the inputs (one stretch without them). A failed step (for instance a
// nonzero status of the derivative function) ends the integration where it
// stands.
void integrate_rkf45(std::vector<double>& y, double t0, double t1, void* params,
                     const PathSettings& settings, odeiv_fn f, const InputPieces* inputs,
                     double* slots)
{
    const size_t dim = y.size();
    OdeivStep step(gsl_odeiv_step_alloc(gsl_odeiv_step_rkf45, dim));
    // The record's rtol bounds the absolute error and its atol the relative
    // error: the reverse of the solver's use of the two fields.
    OdeivControl control(gsl_odeiv_control_y_new(settings.rtol, settings.atol));
    OdeivEvolve evolve(gsl_odeiv_evolve_alloc(dim));
    if (!step || !control || !evolve)
        throw Error("sample_points: cannot allocate the RKF45 integrator");

    gsl_odeiv_system system{f, nullptr, dim, params};
    // A model with rate laws has them checked at every step the control
    // accepts.
    // It reads the piece's numbers where the derivative reads them.
    RateLawCheck rate_laws(find_rate_laws(reinterpret_cast<const void*>(f)),
                           static_cast<const double*>(params), static_cast<int>(dim), 1);
    double h = settings.rtol;
    long steps = 0;
    bool failed = false;
    advance_through_pieces(inputs, slots, t0, t1, [&](double from, double to) {
        if (failed)
            return;
        // A piece starts afresh: the step just before a break says nothing
        // of the derivative after it.
        gsl_odeiv_evolve_reset(evolve.get());
        rate_laws.accepted(from, y.data());
        double t = from;
        while (to > t) {
            if (gsl_odeiv_evolve_apply(evolve.get(), control.get(), step.get(), &system, &t,
                                       to, &h, y.data()) != GSL_SUCCESS) {
                failed = true;
                return;
            }
            rate_laws.accepted(t, y.data());
            if (++steps % steps_per_interrupt_check == 0)
                host_check_interrupt();
        }
    });
}

}  // namespace

void rmvnorm(const gsl_rng* stream, int n, const gsl_vector* mean, const gsl_matrix* var,
             gsl_vector* out)
{
    require_stream(stream, "rmvnorm");
    if (n < 1)
        fail("rmvnorm: n must be at least 1, not %d", n);
    if (mean == nullptr || var == nullptr || out == nullptr)
        fail("rmvnorm: the mean, the covariance and the output must not be null");
    const size_t size = static_cast<size_t>(n);
    if (mean->size != size || out->size != size || var->size1 != size || var->size2 != size)
        fail("rmvnorm: n is %d but the mean has %zu values, the covariance is %zu x %zu and "
             "the output has %zu values",
             n, mean->size, var->size1, var->size2, out->size);
    if (!draw_normal(stream, mean, var, out))
        fail("rmvnorm: the covariance is not positive definite (Cholesky factorisation "
             "failed)");
}

GslVector sample_points(const double* y0, double t0, double t1, void* params,
                        const PathSettings& settings, odeiv_fn f, const InputPieces* inputs,
                        double* slots)
{
    // Checked first, so that a stream released by rand_end costs no
    // integration before the error.
    require_stream(r, "sample_points");
    if (y0 == nullptr)
        fail("sample_points: the start counts y0 must not be null");
    if (f == nullptr)
        fail("sample_points: the derivative function must not be null");
    check_settings(settings);

    const double N = settings.system_size;
    const int m = settings.neq - settings.npar;

    // Concentrations in, fluctuations starting from zero.
    std::vector<double> y(static_cast<size_t>(settings.neq), 0.0);
    for (int i = 0; i < m; ++i)
        y[i] = y0[i] / N;

    integrate_rkf45(y, t0, t1, params, settings, f, inputs, slots);

    GslVector mean = make_vector(m);
    GslMatrix covariance = make_matrix(m, m);
    for (int i = 0; i < m; ++i)
        gsl_vector_set(mean.get(), i, N * y[i]);
    int k = m;
    for (int i = 0; i < m; ++i) {
        for (int j = i; j < m; ++j, ++k) {
            gsl_matrix_set(covariance.get(), i, j, N * y[k]);
            gsl_matrix_set(covariance.get(), j, i, N * y[k]);
        }
    }

    GslVector result = make_vector(m);
    if (!draw_normal(r, mean.get(), covariance.get(), result.get()))
        fail("sample_points: the covariance of the counts at t1 is not positive definite "
             "(Cholesky factorisation failed)");
    return result;
}

}  // namespace tovi
