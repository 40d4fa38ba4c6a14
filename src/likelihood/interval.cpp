// What the likelihood methods share: the per-evaluation work objects, the
// restart of the LNA state, one integration over an interval and the
// covariance read back from the state's triangle.

#include <algorithm>
#include <cstdio>

#include "error.h"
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

}  // namespace tovi
