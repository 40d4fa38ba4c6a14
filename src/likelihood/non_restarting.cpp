// The non-restarting methods: the macroscopic part phi starts once, from the
// first observation, and only the fluctuation part is reset at each later
// observation: V to zero and m to the observed deviation from phi,
// m = X / sqrt(Omega) - sqrt(Omega) phi, so that the predicted mean
// Omega phi + sqrt(Omega) m equals the observation at the interval's start.

#include <cmath>
#include <cstddef>

#include "host.h"
#include "likelihood.h"

namespace tovi {

namespace {

// Later rows closer than this to the first row's time (in the data's time
// unit) are scored as if they were the first interval.
constexpr double first_interval_span = 1e-5;

// Restarts the fluctuation part at an observation, keeping phi.
void reset_fluctuations(double* y, int n, int neq, const double* counts, double root_omega)
{
    for (int k = n; k < neq - n; ++k)
        y[k] = 0.0;
    for (int j = 0; j < n; ++j)
        y[neq - n + j] = counts[j] / root_omega - root_omega * y[j];
}

// Prediction Omega phi + sqrt(Omega) m, Omega V for the observation counts,
// scored.
double score(const double* y, int n, int neq, const double* counts, double omega,
             double root_omega, IntervalWork& work)
{
    for (int j = 0; j < n; ++j)
        gsl_vector_set(work.mean.get(), j, omega * y[j] + root_omega * y[neq - n + j]);
    fill_observation(work.x.get(), counts, n);
    fill_covariance(work.sigma.get(), y, n, omega);
    return ldmvnorm(n, work.x.get(), work.mean.get(), work.sigma.get(), work.density);
}

}  // namespace

// One interval, with phi integrated again from the first row up to the
// interval's start: nothing is carried between intervals, at the price of
// work that grows with the square of the number of rows.
double logdens3(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int /*npar*/,
                int neq, int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* first_row, IntervalWork& work)
{
    const double omega = *system_size;
    const double root_omega = std::sqrt(omega);
    const double* t_first = &first_row[0];

    double* y = work.y.data();
    start_state(y, n, neq, first_row + 1, omega);

    // Written so that a NaN time takes the first-interval branch.
    if (*t_from - *t_first > first_interval_span) {
        advance(y, t_first, t_from, theta, &neq, deriv, rtol, atol);
        reset_fluctuations(y, n, neq, obs_from, root_omega);
    }
    advance(y, t_from, t_to, theta, &neq, deriv, rtol, atol);
    return score(y, n, neq, obs_to, omega, root_omega, work);
}

double logdens4(const LikelihoodInput& input, double* theta)
{
    if (input.nrows < 2)
        return 0.0;

    const int n = input.stride - 1;
    int neq = input.neq;
    const double omega = input.system_size;
    const double root_omega = std::sqrt(omega);
    IntervalWork work(n, neq);
    double* y = work.y.data();

    auto row = [&](int r) { return input.data + static_cast<std::ptrdiff_t>(r) * input.stride; };

    start_state(y, n, neq, row(0) + 1, omega);
    advance(y, row(0), row(1), theta, &neq, input.deriv, &input.rtol, &input.atol);
    double total = score(y, n, neq, row(1) + 1, omega, root_omega, work);
    bool noted = false;
    if (std::isnan(total)) {
        note_undefined_term(work, n, row(0)[0], row(1)[0]);
        noted = true;
    }

    for (int r = 1; r + 1 < input.nrows; ++r) {
        reset_fluctuations(y, n, neq, row(r) + 1, root_omega);
        advance(y, row(r), row(r + 1), theta, &neq, input.deriv, &input.rtol, &input.atol);
        const double term = score(y, n, neq, row(r + 1) + 1, omega, root_omega, work);
        if (std::isnan(term) && !noted) {
            note_undefined_term(work, n, row(r)[0], row(r + 1)[0]);
            noted = true;
        }
        total += term;
        host_poll_interrupt();
    }
    return total;
}

}  // namespace tovi
