// What the likelihood methods share: the per-evaluation work objects, the
// restart of the LNA state, one integration over an interval and the
// covariance read back from the state's triangle.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "error.h"
#include "host.h"
#include "likelihood.h"

namespace tovi {

// The state vector never holds fewer than the n values the methods write at
// a restart, whatever neq the caller passed.
IntervalWork::IntervalWork(int n, int neq)
    : density(n),
      // Room for the full LNA layout of n species whatever neq says, so that
      // a native caller's inconsistent neq cannot make the methods read or
      // write outside the vector (the entry points check neq themselves).
      y(static_cast<std::size_t>(std::max(neq, lna_neq(n)))),
      x(make_vector(n)),
      mean(make_vector(n)),
      sigma(make_matrix(n, n))
{
    // The fluctuation means are found from the back, at neq - n.
    if (neq < n) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "likelihood: neq is %d but the %d observed species need at least %d "
                      "state values", neq, n, lna_neq(n));
        throw Error(message);
    }
}

void start_state(double* y, int n, int neq, const double* counts, double scale)
{
    for (int j = 0; j < n; ++j)
        y[j] = counts[j] / scale;
    for (int k = n; k < neq; ++k)
        y[k] = 0.0;
}

void advance(double* y, const double* t_from, const double* t_to, double* theta, int* neq,
             deriv_fn deriv, const double* rtol, const double* atol)
{
    double t = *t_from;
    double tout = *t_to;
    double relative = *rtol;
    double absolute = *atol;
    integrate(y, &t, &tout, theta, neq, deriv, &relative, &absolute);
}

void fill_covariance(gsl_matrix* sigma, const double* y, int n, double scale)
{
    int k = n;
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            const double v = scale * y[k++];
            gsl_matrix_set(sigma, i, j, v);
            gsl_matrix_set(sigma, j, i, v);
        }
    }
}

void fill_observation(gsl_vector* x, const double* counts, int n)
{
    for (int j = 0; j < n; ++j)
        gsl_vector_set(x, j, counts[j]);
}

void note_undefined_term(const IntervalWork& work, int n, double t_from, double t_to)
{
    if (!host_capturing())
        return;
    const gsl_matrix* sigma = work.sigma.get();
    const gsl_vector* mean = work.mean.get();
    const gsl_vector* x = work.x.get();
    for (int i = 0; i < n; ++i) {
        bool finite = std::isfinite(gsl_vector_get(mean, i));
        for (int j = 0; j < n; ++j)
            finite = finite && std::isfinite(gsl_matrix_get(sigma, i, j));
        if (!finite) {
            host_note("likelihood: the LNA state at t = %.10g is not finite (species %d; the "
                      "interval starts at t = %.10g): the model gave NaN or Inf",
                      t_to, i + 1, t_from);
            return;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (gsl_matrix_get(sigma, i, i) == 0.0) {
            host_note("likelihood: the LNA covariance at t = %.10g is singular: species %d has "
                      "variance 0 (observed %.10g, predicted mean %.10g; the interval starts "
                      "at t = %.10g)",
                      t_to, i + 1, gsl_vector_get(x, i), gsl_vector_get(mean, i), t_from);
            return;
        }
    }
    const gsl_matrix* lu = work.density.lu.get();
    for (std::size_t i = 0; i < lu->size1; ++i) {
        if (gsl_matrix_get(lu, i, i) == 0.0) {
            host_note("likelihood: the LNA covariance at t = %.10g is singular (the interval "
                      "starts at t = %.10g)", t_to, t_from);
            return;
        }
    }
    host_note("likelihood: the LNA covariance at t = %.10g is not positive definite (the "
              "interval starts at t = %.10g)", t_to, t_from);
}

}  // namespace tovi
