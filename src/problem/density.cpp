// The normal log-density of exactly counted species under the LNA
// prediction, on the degenerate normal that the observation filter scores
// with (degenerate_normal.h): every species is an observed quantity without
// noise, so the two paths agree on every term, degenerate ones included.
//
// Almost every covariance is positive definite, and then the value is that
// of log_density_full_rank() to rounding. Where a species or a combination of
// species has no variance (an absorbing state reached, a conserved total)
// the term is taken on the directions that have one, and the observation
// must meet the prediction along the others.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "problem/problem.h"

namespace tovi {

DensityScratch::DensityScratch(int size)
    : n(size),
      sigma(static_cast<std::size_t>(size) * size),
      x(static_cast<std::size_t>(size)),
      mean(static_cast<std::size_t>(size)),
      normal(size)
{
}

namespace {

bool finite_prediction(const DensityScratch& work, int& species)
{
    const int n = work.n;
    for (int i = 0; i < n; ++i) {
        bool finite = std::isfinite(work.mean[i]);
        for (int j = 0; j < n; ++j)
            finite = finite && std::isfinite(work.sigma[static_cast<std::ptrdiff_t>(i) * n + j]);
        if (!finite) {
            species = i;
            return false;
        }
    }
    return true;
}

// The scratch's prediction and observation handed to the factorisation:
// F = sigma, the innovations x - mean, the observed values x.
DegenerateNormal& load_normal(DensityScratch& work)
{
    const int n = work.n;
    DegenerateNormal& normal = work.normal;
    normal.start(n);
    // sigma is symmetric, so its row-major copy is the column-major one.
    double* f = normal.f();
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    for (std::size_t k = 0; k < cells; ++k)
        f[k] = work.sigma[k];
    for (int i = 0; i < n; ++i) {
        normal.observed()[i] = work.x[i];
        normal.v()[i] = work.x[i] - work.mean[i];
    }
    return normal;
}

}  // namespace

double log_density(DensityScratch& work, const VarianceResolution& resolution)
{
    int species = -1;
    if (!finite_prediction(work, species)) {
        work.normal.start(work.n);
        return std::numeric_limits<double>::quiet_NaN();
    }
    DegenerateNormal& normal = load_normal(work);
    for (int i = 0; i < work.n; ++i) {
        normal.scale()[i] = std::fabs(work.sigma[static_cast<std::ptrdiff_t>(i) * (work.n + 1)]);
        normal.width()[i] = 1.0;
    }
    return normal.score(resolution);
}

double log_density_full_rank(DensityScratch& work)
{
    return load_normal(work).score_full_rank();
}

std::string explain_undefined_term(const DensityScratch& work, double t_from, double t_to)
{
    char text[512];
    int species = -1;
    if (!finite_prediction(work, species)) {
        std::snprintf(text, sizeof text,
                      "likelihood: the LNA state at t = %.10g is not finite (species %d; the "
                      "interval starts at t = %.10g): the model gave NaN or Inf",
                      t_to, species + 1, t_from);
        return text;
    }
    const DegenerateNormal& normal = work.normal;
    const int culprit = normal.culprit() + 1;
    if (normal.status() == ScoreStatus::contradicted) {
        const double variance =
            work.sigma[static_cast<std::ptrdiff_t>(normal.culprit()) * (work.n + 1)];
        if (variance <= normal.culprit_rule().zero_pivot) {
            std::snprintf(text, sizeof text,
                          "likelihood: the observation at t = %.10g contradicts the LNA "
                          "prediction: species %d has variance 0 (observed %.10g, predicted "
                          "mean %.10g; the interval starts at t = %.10g)",
                          t_to, culprit, work.x[normal.culprit()], work.mean[normal.culprit()],
                          t_from);
        } else {
            std::snprintf(text, sizeof text,
                          "likelihood: the observation at t = %.10g contradicts the LNA "
                          "prediction: species %d has no variance given the other species "
                          "(observed %.10g, predicted %.10g given them; the interval starts "
                          "at t = %.10g)",
                          t_to, culprit, normal.culprit_observed(), normal.culprit_predicted(),
                          t_from);
        }
        return text;
    }
    if (normal.status() == ScoreStatus::singular) {
        for (int i = 0; i < work.n; ++i) {
            if (work.sigma[static_cast<std::ptrdiff_t>(i) * (work.n + 1)] == 0.0) {
                std::snprintf(text, sizeof text,
                              "likelihood: the LNA covariance at t = %.10g is singular: "
                              "species %d has variance 0 (observed %.10g, predicted mean "
                              "%.10g; the interval starts at t = %.10g)",
                              t_to, i + 1, work.x[i], work.mean[i], t_from);
                return text;
            }
        }
        std::snprintf(text, sizeof text,
                      "likelihood: the LNA covariance at t = %.10g is singular (the interval "
                      "starts at t = %.10g)",
                      t_to, t_from);
        return text;
    }
    // In the words of the library's own note on such a covariance.
    std::snprintf(text, sizeof text,
                  "likelihood: the LNA covariance at t = %.10g is not positive definite (the "
                  "interval starts at t = %.10g)",
                  t_to, t_from);
    return text;
}

}  // namespace tovi
