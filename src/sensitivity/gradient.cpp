// The log-likelihood of the restarting methods with its gradient by forward
// sensitivities (see sensitivity.h).
//
// Each interval contributes log N(x; mu, Sigma) with mu = scale phi and
// Sigma = scale V at its end, and with r = x - mu, w = Sigma^-1 r,
//
//   d log N = w' d mu - 1/2 tr(Sigma^-1 d Sigma) + 1/2 w' d Sigma w
//           = w' d mu + sum_ab 1/2 (w_a w_b - Sigma^-1_ab) d Sigma_ab,
//
// where d mu = scale s_phi and d Sigma = scale s_V come from the integrated
// sensitivities. The density is taken through a Cholesky factor: a
// covariance that is not positive definite has no density, NaN, as in the
// plain likelihood.

#include "support/r_blas_lapack.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "lna/state_events.h"
#include "sensitivity/sensitivity.h"
#include "support/error.h"

namespace tovi {

namespace {

// log(2 pi) rounded to double.
constexpr double log_two_pi = 1.8378770664093453;

}  // namespace

double interval_term(GradientWork& work, int n, int npar, const double* y, const double* x,
                     double scale, double* gradient)
{
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    const int neq = lna_neq(n);
    grow(work.sigma, nn);
    grow(work.inverse, nn);
    grow(work.residual, static_cast<std::size_t>(n));
    grow(work.weight, static_cast<std::size_t>(n * (n + 1) / 2));
    double* sigma = work.sigma.data();
    double* inverse = work.inverse.data();
    grow(work.solved, static_cast<std::size_t>(n));
    double* r = work.residual.data();
    double* w = work.solved.data();
    const auto at = [n](int a, int b) { return a + static_cast<std::size_t>(b) * n; };

    for (int a = 0; a < n; ++a) {
        r[a] = x[a] - scale * y[a];
        w[a] = r[a];
        for (int b = a; b < n; ++b) {
            const double v = scale * y[lna_cov_index(n, a, b)];
            sigma[at(a, b)] = v;
            sigma[at(b, a)] = v;
        }
    }
    for (std::size_t k = 0; k < nn; ++k)
        if (!std::isfinite(sigma[k]))
            return std::numeric_limits<double>::quiet_NaN();

    int info = 0;
    int size = n;
    F77_CALL(dpotrf)
    ("L", &size, sigma, &size, &info FCONE);
    if (info != 0)
        return std::numeric_limits<double>::quiet_NaN();
    double log_det = 0.0;
    for (int a = 0; a < n; ++a)
        log_det += 2.0 * std::log(sigma[at(a, a)]);

    // w = Sigma^-1 r, and the quadratic form r' w.
    double quadratic = 0.0;
    const int unit = 1;
    F77_CALL(dpotrs)
    ("L", &size, &unit, sigma, &size, w, &size, &info FCONE);
    for (int a = 0; a < n; ++a)
        quadratic += r[a] * w[a];
    const double term = -0.5 * (log_det + (n * log_two_pi + quadratic));
    if (npar == 0)
        return term;

    for (std::size_t k = 0; k < nn; ++k)
        inverse[k] = sigma[k];
    F77_CALL(dpotri)
    ("L", &size, inverse, &size, &info FCONE);
    if (info != 0)
        return std::numeric_limits<double>::quiet_NaN();

    // 1/2 (w_a w_b - Sigma^-1_ab) on the triangle, the off-diagonal entries
    // counted twice (d Sigma is symmetric). dpotri leaves the lower triangle.
    double* weight = work.weight.data();
    for (int a = 0; a < n; ++a) {
        for (int b = a; b < n; ++b) {
            const double value = 0.5 * (w[a] * w[b] - inverse[at(b, a)]);
            weight[lna_cov_index(n, a, b) - n] = a == b ? value : 2.0 * value;
        }
    }
    const int nv = n * (n + 1) / 2;
    for (int k = 0; k < npar; ++k) {
        const double* s = y + static_cast<std::ptrdiff_t>(k + 1) * neq;
        double sum = 0.0;
        for (int a = 0; a < n; ++a)
            sum += w[a] * s[a];
        for (int e = 0; e < nv; ++e)
            sum += weight[e] * s[n + e];
        gradient[k] += scale * sum;
    }
    return term;
}

double loglik_gradient(SensitivityRecord& record, GradientWork& work,
                       const LnaSensitivitySystem& system, const ObservedSeries& data,
                       double scale, double rtol, double atol, double* par, double* gradient,
                       void (*between_intervals)())
{
    const int n = system.n;
    const int npar = system.npar;
    const int neq = lna_neq(n);
    if (data.stride != n + 1)
        fail("loglik_gradient: rows of %d values for %d species, who need %d", data.stride, n,
             n + 1);
    const std::size_t length = static_cast<std::size_t>(neq) * (npar + 1);
    grow(work.y, length);
    double* y = work.y.data();
    for (int k = 0; k < npar; ++k)
        gradient[k] = 0.0;
    work.steps = 0;
    work.rhs_calls = 0;
    work.newton_matrices = 0;

    double total = 0.0;
    for (int i = 0; i < data.count; ++i) {
        const double* rows = data.series[i];
        for (int r = 0; r + 1 < data.nrows[i]; ++r) {
            const double* from = rows + static_cast<std::ptrdiff_t>(r) * data.stride;
            const double* to = from + data.stride;
            // The restart: phi at the observation, V = m = 0, and none of it
            // depends on the parameters.
            for (std::size_t k = 0; k < length; ++k)
                y[k] = 0.0;
            for (int a = 0; a < n; ++a)
                y[a] = from[1 + a] / scale;
            // With inputs the interval runs piece by piece; the state and
            // its sensitivities carry over each break, where the inputs
            // (which no parameter moves) change.
            // An event maps the state by its affine map and each sensitivity
            // block by its linear part (state_events.h).
            const InputPieces* pieces = data.inputs != nullptr ? &data.inputs[i] : nullptr;
            advance_through_pieces(
                pieces, par + npar, from[0], to[0],
                [&](double t_from, double t_to) {
                    if (integrate_sensitivities(record, system, y, t_from, t_to, par, rtol,
                                                atol) == 2) {
                        work.steps += record.steps();
                        work.rhs_calls += record.rhs_calls();
                        work.newton_matrices += record.newton_matrices();
                    }
                },
                [&](int b) {
                    for (int block = 0; block <= npar; ++block)
                        apply_state_events(*pieces, b, y + static_cast<std::ptrdiff_t>(block) * neq,
                                           n, scale, block == 0);
                });
            total += interval_term(work, n, npar, y, to + 1, scale, gradient);
            if (between_intervals != nullptr)
                between_intervals();
        }
    }
    if (std::isnan(total))
        throw Error("Log-likelihood evaluation error - try a different initial value\n");
    return total;
}

}  // namespace tovi
