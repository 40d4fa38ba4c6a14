// The normal log-density of an observation under the LNA prediction.
//
// Almost every covariance is positive definite, and a Cholesky factor gives
// its determinant and quadratic form at once. A covariance whose Cholesky
// factorisation breaks down is scored the way the library's LU density
// scores it, so that both paths agree on which terms are undefined: an
// exact zero pivot (a species with no variance, a conservation law) or a
// negative determinant is NaN, and an indefinite matrix with a positive
// determinant still gives a number.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "problem.h"

namespace tovi {

namespace {

// log(2 pi) rounded to double.
constexpr double log_two_pi = 1.8378770664093453;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Lower Cholesky factor of sigma in factor; false when a pivot is not a
// positive finite number.
bool cholesky(int n, const double* sigma, double* factor)
{
    for (int j = 0; j < n; ++j) {
        double* row_j = factor + static_cast<std::ptrdiff_t>(j) * n;
        double pivot = sigma[static_cast<std::ptrdiff_t>(j) * n + j];
        for (int k = 0; k < j; ++k)
            pivot -= row_j[k] * row_j[k];
        if (!(pivot > 0.0) || !std::isfinite(pivot))
            return false;
        const double root = std::sqrt(pivot);
        row_j[j] = root;
        for (int i = j + 1; i < n; ++i) {
            double* row_i = factor + static_cast<std::ptrdiff_t>(i) * n;
            double value = sigma[static_cast<std::ptrdiff_t>(i) * n + j];
            for (int k = 0; k < j; ++k)
                value -= row_i[k] * row_j[k];
            row_i[j] = value / root;
        }
    }
    return true;
}

// LU factors of sigma with partial pivoting in factor and pivots; returns
// the sign of the permutation.
int lu_factor(int n, const double* sigma, double* factor, int* pivots)
{
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(n) * n;
    for (std::ptrdiff_t k = 0; k < cells; ++k)
        factor[k] = sigma[k];
    int sign = 1;
    for (int j = 0; j < n; ++j) {
        int best = j;
        double largest = std::fabs(factor[static_cast<std::ptrdiff_t>(j) * n + j]);
        for (int i = j + 1; i < n; ++i) {
            const double size = std::fabs(factor[static_cast<std::ptrdiff_t>(i) * n + j]);
            if (size > largest) {
                largest = size;
                best = i;
            }
        }
        pivots[j] = best;
        if (best != j) {
            sign = -sign;
            for (int k = 0; k < n; ++k)
                std::swap(factor[static_cast<std::ptrdiff_t>(j) * n + k],
                          factor[static_cast<std::ptrdiff_t>(best) * n + k]);
        }
        const double pivot = factor[static_cast<std::ptrdiff_t>(j) * n + j];
        if (pivot == 0.0)
            continue;
        for (int i = j + 1; i < n; ++i) {
            double* row_i = factor + static_cast<std::ptrdiff_t>(i) * n;
            const double* row_j = factor + static_cast<std::ptrdiff_t>(j) * n;
            const double multiplier = row_i[j] / pivot;
            row_i[j] = multiplier;
            for (int k = j + 1; k < n; ++k)
                row_i[k] -= multiplier * row_j[k];
        }
    }
    return sign;
}

bool has_zero_pivot(int n, const double* factor)
{
    for (int j = 0; j < n; ++j)
        if (factor[static_cast<std::ptrdiff_t>(j) * n + j] == 0.0)
            return true;
    return false;
}

double lu_density(DensityScratch& work)
{
    const int n = work.n;
    double* factor = work.factor.data();
    const int sign = lu_factor(n, work.sigma.data(), factor, work.pivots.data());
    if (has_zero_pivot(n, factor))
        return not_a_number;

    // The determinant's sign decides; its logarithm is summed, so that a
    // large covariance cannot overflow the product.
    int negative = sign < 0 ? 1 : 0;
    double log_det = 0.0;
    for (int j = 0; j < n; ++j) {
        const double pivot = factor[static_cast<std::ptrdiff_t>(j) * n + j];
        if (pivot < 0.0)
            negative ^= 1;
        log_det += std::log(std::fabs(pivot));
    }
    if (negative)
        return not_a_number;

    // q = d' sigma^-1 d with z = sigma^-1 d from the factors.
    double* z = work.solve.data();
    for (int j = 0; j < n; ++j)
        z[j] = work.x[j] - work.mean[j];
    for (int j = 0; j < n; ++j)
        if (work.pivots[j] != j)
            std::swap(z[j], z[work.pivots[j]]);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < i; ++k)
            z[i] -= factor[static_cast<std::ptrdiff_t>(i) * n + k] * z[k];
    for (int i = n - 1; i >= 0; --i) {
        for (int k = i + 1; k < n; ++k)
            z[i] -= factor[static_cast<std::ptrdiff_t>(i) * n + k] * z[k];
        z[i] /= factor[static_cast<std::ptrdiff_t>(i) * n + i];
    }
    double q = 0.0;
    for (int j = 0; j < n; ++j)
        q += (work.x[j] - work.mean[j]) * z[j];
    return -0.5 * (log_det + (n * log_two_pi + q));
}

}  // namespace

DensityScratch::DensityScratch(int size)
    : n(size),
      sigma(static_cast<std::size_t>(size) * size),
      factor(static_cast<std::size_t>(size) * size),
      x(static_cast<std::size_t>(size)),
      mean(static_cast<std::size_t>(size)),
      solve(static_cast<std::size_t>(size)),
      pivots(static_cast<std::size_t>(size))
{
}

double log_density(DensityScratch& work)
{
    const int n = work.n;
    const double* factor = work.factor.data();
    if (!cholesky(n, work.sigma.data(), work.factor.data()))
        return lu_density(work);

    // z = L^-1 (x - mean), so that q = |z|^2.
    double* z = work.solve.data();
    double log_det = 0.0;
    double q = 0.0;
    for (int i = 0; i < n; ++i) {
        const double* row = factor + static_cast<std::ptrdiff_t>(i) * n;
        double value = work.x[i] - work.mean[i];
        for (int k = 0; k < i; ++k)
            value -= row[k] * z[k];
        z[i] = value / row[i];
        q += z[i] * z[i];
        log_det += std::log(row[i]);
    }
    return -0.5 * (2.0 * log_det + (n * log_two_pi + q));
}

std::string explain_undefined_term(const DensityScratch& work, double t_from, double t_to)
{
    const int n = work.n;
    char text[512];
    for (int i = 0; i < n; ++i) {
        bool finite = std::isfinite(work.mean[i]);
        for (int j = 0; j < n; ++j)
            finite = finite && std::isfinite(work.sigma[static_cast<std::ptrdiff_t>(i) * n + j]);
        if (!finite) {
            std::snprintf(text, sizeof text,
                          "likelihood: the LNA state at t = %.10g is not finite (species %d; the "
                          "interval starts at t = %.10g): the model gave NaN or Inf",
                          t_to, i + 1, t_from);
            return text;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (work.sigma[static_cast<std::ptrdiff_t>(i) * n + i] == 0.0) {
            std::snprintf(text, sizeof text,
                          "likelihood: the LNA covariance at t = %.10g is singular: species %d "
                          "has variance 0 (observed %.10g, predicted mean %.10g; the interval "
                          "starts at t = %.10g)",
                          t_to, i + 1, work.x[i], work.mean[i], t_from);
            return text;
        }
    }
    // The factors of the density are not at hand when its Cholesky path
    // found the NaN, so they are formed again on copies.
    std::vector<double> factor(work.sigma.size());
    std::vector<int> pivots(static_cast<std::size_t>(n));
    lu_factor(n, work.sigma.data(), factor.data(), pivots.data());
    if (has_zero_pivot(n, factor.data())) {
        std::snprintf(text, sizeof text,
                      "likelihood: the LNA covariance at t = %.10g is singular (the interval "
                      "starts at t = %.10g)", t_to, t_from);
        return text;
    }
    std::snprintf(text, sizeof text,
                  "likelihood: the LNA covariance at t = %.10g is not positive definite (the "
                  "interval starts at t = %.10g)", t_to, t_from);
    return text;
}

}  // namespace tovi
