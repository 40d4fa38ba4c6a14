// The Kalman update with a pivoted Cholesky factor of the predicted
// covariance of the observations.
//
// The factor is built with symmetric pivoting on the largest remaining
// diagonal and stops where the remaining pivots are zero to rounding. The
// quantities taken before that point are scored and conditioned on; each
// one after it is, under the prediction, a fixed linear function of those,
// so its observation either agrees with that function (and tells nothing
// more) or contradicts it (and has probability zero).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "error.h"
#include "filter.h"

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

// Swaps quantities k and l (rows and columns of f, rows of h and hs, entries
// of v and rows) of an r x r problem.
void swap_quantities(UpdateWork& w, int r, int k, int l)
{
    if (k == l)
        return;
    const int n = w.n;
    for (int j = 0; j < r; ++j)
        std::swap(w.f[at(k, j, r)], w.f[at(l, j, r)]);
    for (int i = 0; i < r; ++i)
        std::swap(w.f[at(i, k, r)], w.f[at(i, l, r)]);
    for (int c = 0; c < n; ++c) {
        std::swap(w.h[at(k, c, r)], w.h[at(l, c, r)]);
        std::swap(w.hs[at(k, c, r)], w.hs[at(l, c, r)]);
    }
    std::swap(w.v[k], w.v[l]);
    std::swap(w.rows[k], w.rows[l]);
}

// Pivoted Cholesky of the r x r matrix in w.f, in place: on return its first
// `rank` columns hold L (lower part, the pivoted rows in w.rows' order) and
// the rest is the Schur complement, zero to rounding.
int pivoted_cholesky(UpdateWork& w, int r, double resolution)
{
    double largest = 0.0;
    for (int i = 0; i < r; ++i)
        largest = std::max(largest, w.f[at(i, i, r)]);
    const double threshold = std::max(degenerate_pivot * std::max(largest, 1.0), resolution);

    int rank = 0;
    for (int k = 0; k < r; ++k) {
        int pivot = k;
        for (int i = k + 1; i < r; ++i)
            if (w.f[at(i, i, r)] > w.f[at(pivot, pivot, r)])
                pivot = i;
        swap_quantities(w, r, k, pivot);
        const double d = w.f[at(k, k, r)];
        if (!(d > threshold))
            break;
        const double root = std::sqrt(d);
        w.f[at(k, k, r)] = root;
        for (int i = k + 1; i < r; ++i)
            w.f[at(i, k, r)] /= root;
        for (int j = k + 1; j < r; ++j)
            for (int i = j; i < r; ++i) {
                w.f[at(i, j, r)] -= w.f[at(i, k, r)] * w.f[at(j, k, r)];
                w.f[at(j, i, r)] = w.f[at(i, j, r)];
            }
        rank = k + 1;
    }
    // What remains is below the threshold by the choice of pivots; far below
    // zero it is a covariance that is not positive semi-definite.
    const double indefinite = -std::max(degenerate_pivot * std::max(largest, 1.0),
                                        indefinite_margin * resolution);
    for (int i = rank; i < r; ++i)
        if (w.f[at(i, i, r)] < indefinite) {
            char message[200];
            std::snprintf(message, sizeof message,
                          "filter: the predicted covariance of the observations is not "
                          "positive semi-definite (pivot %g against a largest variance %g "
                          "and a solver resolution of %g)",
                          w.f[at(i, i, r)], largest, resolution);
            throw Error(message);
        }
    return rank;
}

}  // namespace

UpdateWork::UpdateWork(int n_species, int quantities)
    : n(n_species),
      q(quantities),
      rows(static_cast<std::size_t>(quantities)),
      h(static_cast<std::size_t>(quantities) * n_species),
      hs(static_cast<std::size_t>(quantities) * n_species),
      f(static_cast<std::size_t>(quantities) * quantities),
      v(static_cast<std::size_t>(quantities)),
      w(static_cast<std::size_t>(quantities)),
      gain(static_cast<std::size_t>(n_species) * quantities),
      a(static_cast<std::size_t>(n_species) * n_species),
      t(static_cast<std::size_t>(n_species) * n_species)
{
}

double kalman_update(const double* p, const double* sigma, const double* y, double* mean,
                     double* cov, double resolution, UpdateWork& w)
{
    const int n = w.n;
    const int q = w.q;

    int r = 0;
    for (int j = 0; j < q; ++j)
        if (!std::isnan(y[j]))
            w.rows[r++] = j;
    if (r == 0)
        return 0.0;

    // H, H Sigma, F = H Sigma H' + D and the innovations, for the r observed
    // quantities.
    for (int i = 0; i < r; ++i)
        for (int c = 0; c < n; ++c)
            w.h[at(i, c, r)] = p[at(w.rows[i], c, q)];
    multiply(w.h.data(), cov, w.hs.data(), r, n, n);
    symmetric_product(w.hs.data(), w.h.data(), w.f.data(), r, n);
    for (int i = 0; i < r; ++i)
        w.f[at(i, i, r)] += sigma[w.rows[i]] * sigma[w.rows[i]];
    for (int i = 0; i < r; ++i) {
        double s = 0.0;
        for (int c = 0; c < n; ++c)
            s += w.h[at(i, c, r)] * mean[c];
        w.v[i] = y[w.rows[i]] - s;
    }

    const int rank = pivoted_cholesky(w, r, resolution);

    // Scored part: w = L^-1 v over the first rank quantities.
    double log_det = 0.0;
    double quadratic = 0.0;
    for (int i = 0; i < rank; ++i) {
        double s = w.v[i];
        for (int l = 0; l < i; ++l)
            s -= w.f[at(i, l, r)] * w.w[l];
        w.w[i] = s / w.f[at(i, i, r)];
        log_det += 2.0 * std::log(w.f[at(i, i, r)]);
        quadratic += w.w[i] * w.w[i];
    }

    // Degenerate part: the observation less what the scored quantities make
    // of it must vanish.
    for (int i = rank; i < r; ++i) {
        double residual = w.v[i];
        for (int l = 0; l < rank; ++l)
            residual -= w.f[at(i, l, r)] * w.w[l];
        const double observed = y[w.rows[i]];
        const double predicted = observed - w.v[i];
        if (!(std::fabs(residual) <=
              consistent_residual * (1.0 + std::fabs(observed) + std::fabs(predicted))))
            return -std::numeric_limits<double>::infinity();
    }

    if (rank > 0) {
        // K' = F11^-1 H1 Sigma, column by column of H1 Sigma: forward and back
        // substitution with L.
        for (int c = 0; c < n; ++c) {
            for (int i = 0; i < rank; ++i) {
                double s = w.hs[at(i, c, r)];
                for (int l = 0; l < i; ++l)
                    s -= w.f[at(i, l, r)] * w.gain[at(c, l, n)];
                w.gain[at(c, i, n)] = s / w.f[at(i, i, r)];
            }
            for (int i = rank - 1; i >= 0; --i) {
                double s = w.gain[at(c, i, n)];
                for (int l = i + 1; l < rank; ++l)
                    s -= w.f[at(l, i, r)] * w.gain[at(c, l, n)];
                w.gain[at(c, i, n)] = s / w.f[at(i, i, r)];
            }
        }
        // mean += K v
        for (int c = 0; c < n; ++c) {
            double s = 0.0;
            for (int i = 0; i < rank; ++i)
                s += w.gain[at(c, i, n)] * w.v[i];
            mean[c] += s;
        }
        // Joseph form Sigma = (I - K H) Sigma (I - K H)' + K D K', which keeps
        // the result symmetric and positive semi-definite to rounding.
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                double s = i == j ? 1.0 : 0.0;
                for (int l = 0; l < rank; ++l)
                    s -= w.gain[at(i, l, n)] * w.h[at(l, j, r)];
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
        const int row = w.rows[i];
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

    return -0.5 * (rank * log_two_pi + log_det + quadratic);
}

}  // namespace tovi
