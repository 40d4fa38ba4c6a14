// The Kalman update on the pivoted Cholesky factor of the predicted
// covariance of the observations that degenerate_normal.h scores: the
// quantities it scores are conditioned on, and those it finds degenerate
// and met tell nothing more.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "observation/filter.h"
#include "support/error.h"

namespace tovi {

namespace {

constexpr double log_two_pi = 1.8378770664093453;

inline std::size_t at(int i, int j, int rows)
{
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(rows) * j;
}

// c = a b for an m x inner matrix a and an inner x cols matrix b, each with as
// many rows as the dimension says (c has m rows).
void multiply(const double* a, const double* b, double* c, int m, int inner, int cols)
{
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < m; ++i) {
            double s = 0.0;
            for (int l = 0; l < inner; ++l)
                s += a[at(i, l, m)] * b[at(l, j, inner)];
            c[at(i, j, m)] = s;
        }
}

// The symmetric c = a b' for m x inner matrices a and b whose product is
// known to be symmetric: the lower triangle is computed and mirrored.
void symmetric_product(const double* a, const double* b, double* c, int m, int inner)
{
    for (int j = 0; j < m; ++j)
        for (int i = j; i < m; ++i) {
            double s = 0.0;
            for (int l = 0; l < inner; ++l)
                s += a[at(i, l, m)] * b[at(j, l, m)];
            c[at(i, j, m)] = s;
            c[at(j, i, m)] = s;
        }
}

}  // namespace

UpdateWork::UpdateWork(int n_species, int quantities)
    : n(n_species),
      q(quantities),
      present(static_cast<std::size_t>(quantities)),
      rows(static_cast<std::size_t>(quantities)),
      h(static_cast<std::size_t>(quantities) * n_species),
      hs(static_cast<std::size_t>(quantities) * n_species),
      h1(static_cast<std::size_t>(quantities) * n_species),
      hs1(static_cast<std::size_t>(quantities) * n_species),
      gain(static_cast<std::size_t>(n_species) * quantities),
      a(static_cast<std::size_t>(n_species) * n_species),
      t(static_cast<std::size_t>(n_species) * n_species),
      normal(quantities)
{
}

std::string describe_update_failure(const UpdateWork& w, double time)
{
    const DegenerateNormal& normal = w.normal;
    const int quantity = normal.culprit() >= 0 ? w.present[normal.culprit()] + 1 : 0;
    char message[320];
    if (normal.status() == ScoreStatus::contradicted) {
        std::snprintf(message, sizeof message,
                      "filter: the observation at t = %.10g contradicts the LNA prediction: "
                      "quantity %d has no variance given the others (observed %.10g, "
                      "predicted %.10g)",
                      time, quantity, normal.culprit_observed(), normal.culprit_predicted());
    } else {
        std::snprintf(message, sizeof message,
                      "filter: the predicted covariance of the observations at t = %.10g is not "
                      "positive semi-definite (quantity %d has the variance %g given the others, "
                      "and the solver's error explains no less than %g)",
                      time, quantity, normal.culprit_pivot(),
                      normal.culprit_rule().indefinite_pivot);
    }
    return message;
}

double kalman_update(const double* p, const double* sigma, const double* y, double* mean,
                     double* cov, double resolution, UpdateWork& w)
{
    return kalman_update(p, sigma, y, mean, cov, VarianceResolution{0.0, resolution}, w);
}

double kalman_update(const double* p, const double* sigma, const double* y, double* mean,
                     double* cov, const VarianceResolution& resolution, UpdateWork& w)
{
    const int n = w.n;
    const int q = w.q;
    DegenerateNormal& normal = w.normal;

    int r = 0;
    for (int j = 0; j < q; ++j)
        if (!std::isnan(y[j]))
            w.present[r++] = j;
    normal.start(r);
    if (r == 0)
        return 0.0;

    // H, H Sigma, F = H Sigma H' + D and the innovations, for the r observed
    // quantities.
    for (int i = 0; i < r; ++i)
        for (int c = 0; c < n; ++c)
            w.h[at(i, c, r)] = p[at(w.present[i], c, q)];
    multiply(w.h.data(), cov, w.hs.data(), r, n, n);
    double* f = normal.f();
    symmetric_product(w.hs.data(), w.h.data(), f, r, n);
    for (int i = 0; i < r; ++i)
        f[at(i, i, r)] += sigma[w.present[i]] * sigma[w.present[i]];
    for (int i = 0; i < r; ++i) {
        double s = 0.0;
        double width = 0.0;
        double scale = sigma[w.present[i]] * sigma[w.present[i]];
        for (int c = 0; c < n; ++c) {
            const double hc = w.h[at(i, c, r)];
            s += hc * mean[c];
            width += std::fabs(hc);
            if (hc == 0.0)
                continue;
            for (int d = 0; d < n; ++d)
                scale += std::fabs(hc * cov[at(c, d, n)] * w.h[at(i, d, r)]);
        }
        normal.observed()[i] = y[w.present[i]];
        normal.v()[i] = y[w.present[i]] - s;
        normal.scale()[i] = scale;
        normal.width()[i] = width;
    }

    const double term = normal.score(resolution);
    if (normal.status() == ScoreStatus::indefinite)
        throw Error(describe_update_failure(w, w.time));
    if (normal.status() == ScoreStatus::contradicted)
        return term;
    const int rank = normal.rank();
    const double* factor = normal.factor();
    const double* innovation = normal.v();

    // The scored quantities in the pivoted order: their rows of H and of
    // H Sigma (rank x n), and which quantities they are.
    for (int i = 0; i < rank; ++i) {
        const int from = normal.order()[i];
        w.rows[i] = w.present[from];
        for (int c = 0; c < n; ++c) {
            w.h1[at(i, c, rank)] = w.h[at(from, c, r)];
            w.hs1[at(i, c, rank)] = w.hs[at(from, c, r)];
        }
    }

    if (rank > 0) {
        // K' = F11^-1 H1 Sigma, column by column of H1 Sigma: forward and back
        // substitution with L.
        for (int c = 0; c < n; ++c) {
            for (int i = 0; i < rank; ++i) {
                double s = w.hs1[at(i, c, rank)];
                for (int l = 0; l < i; ++l)
                    s -= factor[at(i, l, r)] * w.gain[at(c, l, n)];
                w.gain[at(c, i, n)] = s / factor[at(i, i, r)];
            }
            for (int i = rank - 1; i >= 0; --i) {
                double s = w.gain[at(c, i, n)];
                for (int l = i + 1; l < rank; ++l)
                    s -= factor[at(l, i, r)] * w.gain[at(c, l, n)];
                w.gain[at(c, i, n)] = s / factor[at(i, i, r)];
            }
        }
        // mean += K v
        for (int c = 0; c < n; ++c) {
            double s = 0.0;
            for (int i = 0; i < rank; ++i)
                s += w.gain[at(c, i, n)] * innovation[i];
            mean[c] += s;
        }
        // Joseph form Sigma = (I - K H) Sigma (I - K H)' + K D K', which keeps
        // the result symmetric and positive semi-definite to rounding.
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                double s = i == j ? 1.0 : 0.0;
                for (int l = 0; l < rank; ++l)
                    s -= w.gain[at(i, l, n)] * w.h1[at(l, j, rank)];
                w.a[at(i, j, n)] = s;
            }
        multiply(w.a.data(), cov, w.t.data(), n, n, n);
        symmetric_product(w.t.data(), w.a.data(), cov, n, n);
        for (int j = 0; j < n; ++j)
            for (int i = j; i < n; ++i) {
                double s = 0.0;
                for (int l = 0; l < rank; ++l) {
                    const double noise = sigma[w.rows[l]];
                    s += w.gain[at(i, l, n)] * noise * noise * w.gain[at(j, l, n)];
                }
                cov[at(i, j, n)] += s;
                if (i != j)
                    cov[at(j, i, n)] += s;
            }
    }

    // A species observed on its own without noise is known exactly: its mean
    // is the observation and its row and column of Sigma vanish, where the
    // update above leaves rounding.
    for (int i = 0; i < r; ++i) {
        const int row = w.present[i];
        if (sigma[row] != 0.0)
            continue;
        int species = -1;
        for (int c = 0; c < n; ++c) {
            if (p[at(row, c, q)] == 0.0)
                continue;
            if (species >= 0) {
                species = -2;
                break;
            }
            species = c;
        }
        if (species < 0)
            continue;
        mean[species] = y[row] / p[at(row, species, q)];
        for (int c = 0; c < n; ++c) {
            cov[at(species, c, n)] = 0.0;
            cov[at(c, species, n)] = 0.0;
        }
    }

    return term;
}

}  // namespace tovi
