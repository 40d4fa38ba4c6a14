// Gaussian elimination with partial pivoting for the Newton matrix, on full
// and on band storage.
//
// The elimination is column-oriented: every inner operation runs down one
// contiguous column, as a level-1 BLAS operation with increment 1. The
// multipliers are stored negated, so both the factorisation and the solves
// only ever add multiples of a column (daxpy), never subtract them. Row
// exchanges of step k are applied to the columns to the right of k only; the
// multipliers already stored stay where they were formed, which is why the
// solves interleave the exchanges of ipvt with the elimination rather than
// permuting b once up front.
//
// Nothing here allocates or checks its arguments: the Newton-matrix code
// guarantees the sizes, and a zero pivot is reported only through info.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "solver.h"

namespace tovi {
namespace {

// Element (i, j), both 1-based, of a column-major array with leading
// dimension ld.
inline double& elem(double* a, int ld, int i, int j)
{
    return a[(i - 1) + static_cast<std::ptrdiff_t>(j - 1) * ld];
}
inline const double& elem(const double* a, int ld, int i, int j)
{
    return a[(i - 1) + static_cast<std::ptrdiff_t>(j - 1) * ld];
}

// Element k, 1-based, of a vector.
inline double& item(double* v, int k) { return v[k - 1]; }

// The four level-1 operations of the elimination, with increment 1. They
// are written out rather than called from BLAS: the Newton matrices are
// small (a few to a few hundred rows), where a library call per column
// costs more than the arithmetic. Each element is formed exactly as the
// reference BLAS forms it (one product and one sum, a dot product summed in
// order), so the results are those of the reference routines.

// 1-based index of the first element of largest magnitude among x[0..n-1].
inline int iamax(int n, const double* x)
{
    int index = 1;
    double largest = std::fabs(x[0]);
    for (int i = 1; i < n; ++i) {
        const double size = std::fabs(x[i]);
        if (size > largest) {
            largest = size;
            index = i + 1;
        }
    }
    return index;
}

inline void scal(int n, double alpha, double* x)
{
    for (int i = 0; i < n; ++i)
        x[i] *= alpha;
}

// y += alpha * x over n elements; x and y never overlap.
inline void axpy(int n, double alpha, const double* __restrict x, double* __restrict y)
{
    if (alpha == 0.0)
        return;
    for (int i = 0; i < n; ++i)
        y[i] += alpha * x[i];
}

inline double dot(int n, const double* x, const double* y)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += x[i] * y[i];
    return sum;
}

}  // namespace

int dgefa(double* a, int lda, int n, int* ipvt)
{
    int info = 0;
    for (int k = 1; k <= n - 1; ++k) {
        const int below = n - k;
        const int l = iamax(below + 1, &elem(a, lda, k, k)) + k - 1;
        ipvt[k - 1] = l;

        // A column that is zero from the diagonal down needs no elimination;
        // the factorisation carries on so that info ends up holding the last
        // such column.
        if (elem(a, lda, l, k) == 0.0) {
            info = k;
            continue;
        }
        if (l != k)
            std::swap(elem(a, lda, l, k), elem(a, lda, k, k));

        scal(below, -1.0 / elem(a, lda, k, k), &elem(a, lda, k + 1, k));

        for (int j = k + 1; j <= n; ++j) {
            const double t = elem(a, lda, l, j);
            if (l != k) {
                elem(a, lda, l, j) = elem(a, lda, k, j);
                elem(a, lda, k, j) = t;
            }
            axpy(below, t, &elem(a, lda, k + 1, k), &elem(a, lda, k + 1, j));
        }
    }
    ipvt[n - 1] = n;
    if (elem(a, lda, n, n) == 0.0)
        info = n;
    return info;
}

void dgesl(const double* a, int lda, int n, const int* ipvt, double* b, int job)
{
    if (job == 0) {
        // Solve L y = b, replaying the exchanges in the order they were made.
        for (int k = 1; k <= n - 1; ++k) {
            const int l = ipvt[k - 1];
            const double t = item(b, l);
            if (l != k) {
                item(b, l) = item(b, k);
                item(b, k) = t;
            }
            axpy(n - k, t, &elem(a, lda, k + 1, k), &item(b, k + 1));
        }
        // Solve U x = y by columns.
        for (int k = n; k >= 1; --k) {
            item(b, k) /= elem(a, lda, k, k);
            axpy(k - 1, -item(b, k), &elem(a, lda, 1, k), &item(b, 1));
        }
        return;
    }

    // trans(U) y = b: row k of trans(U) is column k of U, hence the dot
    // products down contiguous columns.
    for (int k = 1; k <= n; ++k) {
        const double t = dot(k - 1, &elem(a, lda, 1, k), &item(b, 1));
        item(b, k) = (item(b, k) - t) / elem(a, lda, k, k);
    }
    // trans(L) x = y, undoing the exchanges in reverse order.
    for (int k = n - 1; k >= 1; --k) {
        item(b, k) += dot(n - k, &elem(a, lda, k + 1, k), &item(b, k + 1));
        const int l = ipvt[k - 1];
        if (l != k)
            std::swap(item(b, l), item(b, k));
    }
}

// In band storage A(i, j) sits in row i - j + m of column j, m = ml + mu + 1.
// Row exchanges push entries of U up to ml places above the original upper
// band, into rows 1..ml; those rows are cleared here, one column ahead of the
// elimination, so the caller never has to.
int dgbfa(double* abd, int lda, int n, int ml, int mu, int* ipvt)
{
    const int m = ml + mu + 1;
    int info = 0;

    // Columns before min(n, m) are never reached by the clearing inside the
    // main loop. Column jz can receive fill-in only in rows m + 1 - jz .. ml
    // (the rows above that correspond to no element of the matrix), and
    // columns up to mu + 1 receive none at all.
    for (int jz = mu + 2; jz <= std::min(n, m) - 1; ++jz) {
        for (int i = m + 1 - jz; i <= ml; ++i)
            elem(abd, lda, i, jz) = 0.0;
    }

    int jz = std::min(n, m) - 1;
    int ju = 0;  // last column touched by the elimination so far
    for (int k = 1; k <= n - 1; ++k) {
        // Column k + ml + mu is the furthest the pivot row of step k can
        // reach, and no earlier step has touched it: clear its fill-in rows.
        ++jz;
        if (jz <= n && ml >= 1) {
            for (int i = 1; i <= ml; ++i)
                elem(abd, lda, i, jz) = 0.0;
        }

        const int lm = std::min(ml, n - k);
        int l = iamax(lm + 1, &elem(abd, lda, m, k)) + m - 1;
        ipvt[k - 1] = l + k - m;

        if (elem(abd, lda, l, k) == 0.0) {
            info = k;
            continue;
        }
        if (l != m)
            std::swap(elem(abd, lda, l, k), elem(abd, lda, m, k));

        scal(lm, -1.0 / elem(abd, lda, m, k), &elem(abd, lda, m + 1, k));

        // The pivot row ipvt(k) reaches mu columns beyond itself, so the
        // columns up to ju hold entries to eliminate.
        ju = std::min(std::max(ju, mu + ipvt[k - 1]), n);

        // Row r of the matrix moves up one storage row per column to the
        // right: l tracks the pivot row and mm row k in column j.
        int mm = m;
        for (int j = k + 1; j <= ju; ++j) {
            --l;
            --mm;
            const double t = elem(abd, lda, l, j);
            if (l != mm) {
                elem(abd, lda, l, j) = elem(abd, lda, mm, j);
                elem(abd, lda, mm, j) = t;
            }
            axpy(lm, t, &elem(abd, lda, m + 1, k), &elem(abd, lda, mm + 1, j));
        }
    }
    ipvt[n - 1] = n;
    if (elem(abd, lda, m, n) == 0.0)
        info = n;
    return info;
}

void dgbsl(const double* abd, int lda, int n, int ml, int mu, const int* ipvt, double* b,
           int job)
{
    const int m = ml + mu + 1;

    if (job == 0) {
        // Without subdiagonals L is the identity and nothing was exchanged.
        if (ml != 0) {
            for (int k = 1; k <= n - 1; ++k) {
                const int lm = std::min(ml, n - k);
                const int l = ipvt[k - 1];
                const double t = item(b, l);
                if (l != k) {
                    item(b, l) = item(b, k);
                    item(b, k) = t;
                }
                axpy(lm, t, &elem(abd, lda, m + 1, k), &item(b, k + 1));
            }
        }
        // U has upper bandwidth m - 1 = ml + mu after the exchanges.
        for (int k = n; k >= 1; --k) {
            item(b, k) /= elem(abd, lda, m, k);
            const int lm = std::min(k, m) - 1;
            axpy(lm, -item(b, k), &elem(abd, lda, m - lm, k), &item(b, k - lm));
        }
        return;
    }

    for (int k = 1; k <= n; ++k) {
        const int lm = std::min(k, m) - 1;
        const double t = dot(lm, &elem(abd, lda, m - lm, k), &item(b, k - lm));
        item(b, k) = (item(b, k) - t) / elem(abd, lda, m, k);
    }
    if (ml != 0) {
        for (int k = n - 1; k >= 1; --k) {
            const int lm = std::min(ml, n - k);
            item(b, k) += dot(lm, &elem(abd, lda, m + 1, k), &item(b, k + 1));
            const int l = ipvt[k - 1];
            if (l != k)
                std::swap(item(b, l), item(b, k));
        }
    }
}

}  // namespace tovi
