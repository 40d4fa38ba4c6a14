// The restarting methods: every interval starts the LNA afresh at the
// observation that opens it, with zero covariance and fluctuation means, and
// the fluctuation means play no part in the prediction.

#include "likelihood.h"

namespace tovi {

// Concentrations: the state holds counts / Omega, and the prediction is
// scaled back to counts.
double logdens(const double* obs_from, const double* obs_to, const int* system_size,
               const double* t_from, const double* t_to, double* theta, int /*npar*/, int neq,
               int n, const double* rtol, const double* atol, deriv_fn deriv,
               const double* /*first_row*/, IntervalWork& work)
{
    const double omega = *system_size;
    double* y = work.y.data();
    start_state(y, n, neq, obs_from, omega);
    advance(y, t_from, t_to, theta, &neq, deriv, rtol, atol);

    for (int j = 0; j < n; ++j)
        gsl_vector_set(work.mean.get(), j, omega * y[j]);
    fill_observation(work.x.get(), obs_to, n);
    fill_covariance(work.sigma.get(), y, n, omega);
    return ldmvnorm(n, work.x.get(), work.mean.get(), work.sigma.get(), work.density);
}

// Molecule counts: the model is integrated on the count scale itself, so the
// system size does not enter.
double logdens2(const double* obs_from, const double* obs_to, const int* /*system_size*/,
                const double* t_from, const double* t_to, double* theta, int /*npar*/,
                int neq, int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* /*first_row*/, IntervalWork& work)
{
    double* y = work.y.data();
    start_state(y, n, neq, obs_from, 1.0);
    advance(y, t_from, t_to, theta, &neq, deriv, rtol, atol);

    for (int j = 0; j < n; ++j)
        gsl_vector_set(work.mean.get(), j, y[j]);
    fill_observation(work.x.get(), obs_to, n);
    fill_covariance(work.sigma.get(), y, n, 1.0);
    return ldmvnorm(n, work.x.get(), work.mean.get(), work.sigma.get(), work.density);
}

}  // namespace tovi
