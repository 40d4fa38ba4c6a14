// The structured Newton solve of the LNA system (see lna_newton.h).
//
// The V block of the state holds the upper triangle of the symmetric
// covariance, row by row. On such triangles the Jacobian's V block is the
// Lyapunov operator restricted to symmetric matrices, so the V part of
// P x = b is solved by the symmetric X of the Lyapunov equation whose right
// side is the symmetric matrix of the triangle; X's triangle is the answer.

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#include "lna_newton.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "lna.h"
#include "solver.h"

namespace tovi {

namespace {

inline double& elem(std::vector<double>& a, int ld, int i, int j)
{
    return a[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ld];
}

// c <- op(a) * b * op(a)' for n x n matrices, through t: with transpose
// false Q C Q', with it true Q' C Q.
void congruence(bool transpose, int n, const double* q, double* c, double* t)
{
    const double one = 1.0;
    const double zero = 0.0;
    const char* first = transpose ? "T" : "N";
    const char* second = transpose ? "N" : "T";
    // t = op(Q) C, then c = t op(Q)'.
    F77_CALL(dgemm)(first, "N", &n, &n, &n, &one, q, &n, c, &n, &zero, t, &n FCONE FCONE);
    F77_CALL(dgemm)("N", second, &n, &n, &n, &one, t, &n, q, &n, &zero, c, &n FCONE FCONE);
}

// y <- y + gamma * D x for the rows x n coupling block D.
void add_coupling(int rows, int n, const double* d, double gamma, const double* x, double* y)
{
    const int unit = 1;
    const double one = 1.0;
    F77_CALL(dgemv)("N", &rows, &n, &gamma, d, &rows, x, &unit, &one, y, &unit FCONE);
}

}  // namespace

LnaNewton::LnaNewton(int n)
    : n_(n), neq_(lna_neq(n)), nv_(n * (n + 1) / 2),
      lu_(static_cast<std::size_t>(n) * n), pivots_(static_cast<std::size_t>(n)),
      schur_(static_cast<std::size_t>(n) * n), q_(static_cast<std::size_t>(n) * n),
      d_v_(static_cast<std::size_t>(nv_) * n), d_m_(static_cast<std::size_t>(n) * n),
      c_(static_cast<std::size_t>(n) * n), t_(static_cast<std::size_t>(n) * n),
      wr_(static_cast<std::size_t>(n)), wi_(static_cast<std::size_t>(n)),
      bwork_(static_cast<std::size_t>(n))
{
    // The work space dgees asks for at this size, asked once.
    int lwork = -1;
    int sdim = 0;
    int info = 0;
    double best = 0.0;
    F77_CALL(dgees)("V", "N", nullptr, &n_, schur_.data(), &n_, &sdim, wr_.data(), wi_.data(),
                    q_.data(), &n_, &best, &lwork, bwork_.data(), &info FCONE FCONE);
    lwork = std::max(3 * n, static_cast<int>(best));
    work_.resize(static_cast<std::size_t>(std::max(lwork, 1)));
}

bool LnaNewton::factor(double gamma, const double* j, const double* d_v, const double* d_m)
{
    const int n = n_;
    gamma_ = gamma;
    std::copy(d_v, d_v + d_v_.size(), d_v_.begin());
    std::copy(d_m, d_m + d_m_.size(), d_m_.begin());

    // I - gamma J for the phi and m blocks, I/2 - gamma J for the Lyapunov
    // equation of the V block.
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < n; ++r) {
            const double scaled = -gamma * j[r + static_cast<std::size_t>(c) * n];
            elem(lu_, n, r, c) = scaled + (r == c ? 1.0 : 0.0);
            elem(schur_, n, r, c) = scaled + (r == c ? 0.5 : 0.0);
        }
    }
    if (dgefa(lu_.data(), n, n, pivots_.data()) != 0)
        return false;

    int lwork = static_cast<int>(work_.size());
    int sdim = 0;
    int info = 0;
    F77_CALL(dgees)("V", "N", nullptr, &n_, schur_.data(), &n_, &sdim, wr_.data(), wi_.data(),
                    q_.data(), &n_, work_.data(), &lwork, bwork_.data(), &info FCONE FCONE);
    if (info != 0)
        return false;
    // The Lyapunov operator of A = I/2 - gamma J has the eigenvalues
    // lambda_i + lambda_j of A; dtrsyl only perturbs a near-zero one, so it
    // is refused here instead, relative to the size of A.
    double size = 0.0;
    for (int k = 0; k < n; ++k)
        size = std::max(size, std::abs(wr_[k]) + std::abs(wi_[k]));
    const double tiny = 100.0 * n * d1mach(4) * std::max(size, 1.0);
    for (int a = 0; a < n; ++a)
        for (int b = a; b < n; ++b)
            if (std::abs(wr_[a] + wr_[b]) + std::abs(wi_[a] + wi_[b]) <= tiny)
                return false;
    return true;
}

void LnaNewton::solve(double* x)
{
    const int n = n_;
    double* phi = x;
    double* v = x + n;
    double* m = x + lna_mean_index(neq_, n);

    // phi: (I - gamma J) x_phi = b_phi.
    dgesl(lu_.data(), n, n, pivots_.data(), phi, 0);

    // m: (I - gamma J) x_m = b_m + gamma D_m x_phi.
    add_coupling(n, n, d_m_.data(), gamma_, phi, m);
    dgesl(lu_.data(), n, n, pivots_.data(), m, 0);

    // V: the right side b_V + gamma D_V x_phi as a symmetric matrix C.
    add_coupling(nv_, n, d_v_.data(), gamma_, phi, v);
    for (int a = 0; a < n; ++a) {
        for (int b = a; b < n; ++b) {
            const double value = x[lna_cov_index(n, a, b)];
            elem(c_, n, a, b) = value;
            elem(c_, n, b, a) = value;
        }
    }

    // With A = Q T Q': T Y + Y T' = Q' C Q, and X = Q Y Q'.
    congruence(true, n, q_.data(), c_.data(), t_.data());
    const int plus = 1;
    double scale = 1.0;
    int info = 0;
    F77_CALL(dtrsyl)("N", "T", &plus, &n_, &n_, schur_.data(), &n_, schur_.data(), &n_,
                     c_.data(), &n_, &scale, &info FCONE FCONE);
    congruence(false, n, q_.data(), c_.data(), t_.data());
    // dtrsyl scales the solution down only to avoid overflow.
    const double unscale = 1.0 / scale;
    for (int a = 0; a < n; ++a)
        for (int b = a; b < n; ++b)
            x[lna_cov_index(n, a, b)] = 0.5 * (elem(c_, n, a, b) + elem(c_, n, b, a)) * unscale;
}

}  // namespace tovi
