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
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "solver/pairs.h"
#include "solver/solver.h"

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
// order), so the results are those of the reference routines. The element
// loops take two elements a pass, which the compiler pairs in one vector
// instruction; the elements are still formed one by one.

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
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        x[i] *= alpha;
        x[i + 1] *= alpha;
    }
    if (i < n)
        x[i] *= alpha;
}

// y += alpha * x over n elements; x and y never overlap. A zero alpha
// leaves y as it is, as in the reference routine (adding 0 * x would turn
// a -0 into +0 and an infinite x into NaN).
inline void axpy(int n, double alpha, const double* __restrict x, double* __restrict y)
{
    if (alpha == 0.0)
        return;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        y[i] += alpha * x[i];
        y[i + 1] += alpha * x[i + 1];
        y[i + 2] += alpha * x[i + 2];
        y[i + 3] += alpha * x[i + 3];
    }
    if (i + 2 <= n) {
        y[i] += alpha * x[i];
        y[i + 1] += alpha * x[i + 1];
        i += 2;
    }
    if (i < n)
        y[i] += alpha * x[i];
}

// y1 += alpha1 * x and y2 += alpha2 * x over n elements, both alphas
// non-zero: two columns of the elimination that share their multipliers,
// for one pass over x.
inline void axpy2(int n, double alpha1, double alpha2, const double* __restrict x,
                  double* __restrict y1, double* __restrict y2)
{
    const Pair a1 = broadcast(alpha1);
    const Pair a2 = broadcast(alpha2);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const Pair xi = load_pair(x + i);
        store_pair(y1 + i, load_pair(y1 + i) + a1 * xi);
        store_pair(y2 + i, load_pair(y2 + i) + a2 * xi);
    }
    if (i < n) {
        y1[i] += alpha1 * x[i];
        y2[i] += alpha2 * x[i];
    }
}

inline double dot(int n, const double* x, const double* y)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += x[i] * y[i];
    return sum;
}

// ---- The dense factorisation and solve for small n, unrolled -------------
//
// The Newton iteration solves with one set of factors many times, and for
// the small systems it mostly sees the loop control of the column
// operations costs more than their arithmetic. Up to small_system_max
// equations the factorisation and the solve are instantiated for each n,
// with every column operation unrolled at compile time into pairs of
// elements (one vector instruction each where the target has them). The
// operations, their order and the skipped zero columns are those of the
// loops of dgefa and dgesl, so the results are the same to the last bit.

constexpr int small_system_max = 20;

// y += alpha * x over M elements, from element J on; the caller has
// checked alpha != 0.
template <int M, int J = 0>
TOVI_UNROLLED void axpy_fixed(Pair alpha, const double* __restrict x, double* __restrict y)
{
    if constexpr (J + 2 <= M) {
        store_pair(y + J, load_pair(y + J) + alpha * load_pair(x + J));
        axpy_fixed<M, J + 2>(alpha, x, y);
    } else if constexpr (J < M) {
        y[J] += alpha[0] * x[J];
    }
}

// The solve, for factors without row exchanges (the common case; with
// exchanges dgesl runs its loops): every index of b is then known at
// compile time, and b is held in registers throughout. The solve is a chain
// of dependent operations, and keeping the chain out of memory shortens it.

// v_i += t * x_i for i = I .. Last.
template <int I, int Last>
TOVI_UNROLLED void add_multiple(double* v, double t, const double* x)
{
    if constexpr (I <= Last) {
        v[I] += t * x[I];
        add_multiple<I + 1, Last>(v, t, x);
    }
}

// v_i -= t * x_i for i = I .. Last: the same values as v_i += (-t) * x_i,
// since negation is exact, without the negation on the chain.
template <int I, int Last>
TOVI_UNROLLED void subtract_multiple(double* v, double t, const double* x)
{
    if constexpr (I <= Last) {
        v[I] -= t * x[I];
        subtract_multiple<I + 1, Last>(v, t, x);
    }
}

// In both passes each column's update of the element the next step needs
// comes first: the element's value is the same whatever order the column's
// other updates take, and the next step, which waits for it, can start
// while they are done.

// Step K of L y = b and the steps after it, without exchanges.
template <int N, int K>
TOVI_UNROLLED void forward_in_registers(const double* a, int lda, double* v)
{
    if constexpr (K <= N - 1) {
        const double t = v[K - 1];
        if (__builtin_expect(t != 0.0, 1)) {
            const double* column = a + static_cast<std::ptrdiff_t>(K - 1) * lda;
            add_multiple<K, K>(v, t, column);
            add_multiple<K + 1, N - 1>(v, t, column);
        }
        forward_in_registers<N, K + 1>(a, lda, v);
    }
}

// Column K of U x = y and the columns before it. dgesl adds -x_K times the
// column; subtracting x_K times it gives the same values.
template <int K>
TOVI_UNROLLED void back_in_registers(const double* a, int lda, double* v)
{
    if constexpr (K >= 1) {
        const double* column = a + static_cast<std::ptrdiff_t>(K - 1) * lda;
        v[K - 1] /= column[K - 1];
        const double x = v[K - 1];
        if (__builtin_expect(x != 0.0, 1)) {
            if constexpr (K >= 2)
                subtract_multiple<K - 2, K - 2>(v, x, column);
            subtract_multiple<0, K - 3>(v, x, column);
        }
        back_in_registers<K - 1>(a, lda, v);
    }
}

template <int I, int N>
TOVI_UNROLLED void copy_fixed(double* to, const double* from)
{
    if constexpr (I < N) {
        to[I] = from[I];
        copy_fixed<I + 1, N>(to, from);
    }
}

// The solution out of the registers, by pairs from element 0: the caller
// reads it back by pairs at the same positions, and a load is served
// straight from the store before it only when it lies within that store.
template <int I, int N>
TOVI_UNROLLED void store_fixed(double* to, const double* from)
{
    if constexpr (I + 2 <= N) {
        store_pair(to + I, Pair{from[I], from[I + 1]});
        store_fixed<I + 2, N>(to, from);
    } else if constexpr (I < N) {
        to[I] = from[I];
    }
}

// true when the factorisation exchanged no rows.
inline bool no_exchanges(int n, const int* ipvt)
{
    for (int k = 1; k <= n - 1; ++k)
        if (ipvt[k - 1] != k)
            return false;
    return true;
}

// The solve for n = N of factors without row exchanges.
template <int N>
void solve_fixed(const double* a, int lda, double* b)
{
    double v[N];
    copy_fixed<0, N>(v, b);
    forward_in_registers<N, 1>(a, lda, v);
    back_in_registers<N>(a, lda, v);
    store_fixed<0, N>(b, v);
}

// x *= alpha over M elements, from element J on.
template <int M, int J = 0>
TOVI_UNROLLED void scale_fixed(Pair alpha, double* x)
{
    if constexpr (J + 2 <= M) {
        store_pair(x + J, load_pair(x + J) * alpha);
        scale_fixed<M, J + 2>(alpha, x);
    } else if constexpr (J < M) {
        x[J] *= alpha[0];
    }
}

// Step K of the factorisation of dgefa and the steps after it, with the
// column operations unrolled; the columns to the right are still a loop.
template <int N, int K>
TOVI_UNROLLED void factor_fixed(double* a, int lda, int* ipvt, int& info)
{
    if constexpr (K <= N - 1) {
        constexpr int below = N - K;
        double* pivot_column = a + static_cast<std::ptrdiff_t>(K - 1) * lda;
        const int l = iamax(below + 1, pivot_column + K - 1) + K - 1;
        ipvt[K - 1] = l;
        if (pivot_column[l - 1] == 0.0) {
            info = K;
        } else {
            if (l != K)
                std::swap(pivot_column[l - 1], pivot_column[K - 1]);
            scale_fixed<below>(broadcast(-1.0 / pivot_column[K - 1]), pivot_column + K);
            for (int j = K + 1; j <= N; ++j) {
                double* column = a + static_cast<std::ptrdiff_t>(j - 1) * lda;
                const double t = column[l - 1];
                if (l != K) {
                    column[l - 1] = column[K - 1];
                    column[K - 1] = t;
                }
                if (t != 0.0)
                    axpy_fixed<below>(broadcast(t), pivot_column + K, column + K);
            }
        }
        factor_fixed<N, K + 1>(a, lda, ipvt, info);
    }
}

// Steps 1 .. n - 1 of dgefa for n = N; returns info so far.
template <int N>
int factor_steps_fixed(double* a, int lda, int* ipvt)
{
    int info = 0;
    factor_fixed<N, 1>(a, lda, ipvt, info);
    return info;
}

using SmallFactor = int (*)(double* a, int lda, int* ipvt);

template <int... N>
constexpr std::array<SmallFactor, sizeof...(N)> small_factors(std::integer_sequence<int, N...>)
{
    return {factor_steps_fixed<N + 1>...};
}

// small_factor_steps[n - 1] runs the elimination steps for n equations.
constexpr std::array<SmallFactor, small_system_max> small_factor_steps =
    small_factors(std::make_integer_sequence<int, small_system_max>{});

using SmallSolve = void (*)(const double* a, int lda, double* b);

template <int... N>
constexpr std::array<SmallSolve, sizeof...(N)> small_solves(std::integer_sequence<int, N...>)
{
    return {solve_fixed<N + 1>...};
}

// small_solve[n - 1] solves a system of n equations.
constexpr std::array<SmallSolve, small_system_max> small_solve =
    small_solves(std::make_integer_sequence<int, small_system_max>{});

}  // namespace

int dgefa(double* a, int lda, int n, int* ipvt)
{
    int info = 0;
    if (n >= 1 && n <= small_system_max)
        info = small_factor_steps[n - 1](a, lda, ipvt);
    for (int k = 1; k <= n - 1 && n > small_system_max; ++k) {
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

        // The columns to the right, two at a time where both take a
        // non-zero multiple (each column is updated by itself all the same).
        const double* multipliers = &elem(a, lda, k + 1, k);
        const auto exchange = [&](int j) {
            const double t = elem(a, lda, l, j);
            if (l != k) {
                elem(a, lda, l, j) = elem(a, lda, k, j);
                elem(a, lda, k, j) = t;
            }
            return t;
        };
        int j = k + 1;
        for (; j + 1 <= n; j += 2) {
            const double t1 = exchange(j);
            const double t2 = exchange(j + 1);
            if (t1 != 0.0 && t2 != 0.0) {
                axpy2(below, t1, t2, multipliers, &elem(a, lda, k + 1, j),
                      &elem(a, lda, k + 1, j + 1));
            } else {
                axpy(below, t1, multipliers, &elem(a, lda, k + 1, j));
                axpy(below, t2, multipliers, &elem(a, lda, k + 1, j + 1));
            }
        }
        if (j == n)
            axpy(below, exchange(j), multipliers, &elem(a, lda, k + 1, j));
    }
    ipvt[n - 1] = n;
    if (elem(a, lda, n, n) == 0.0)
        info = n;
    return info;
}

void dgesl(const double* a, int lda, int n, const int* ipvt, double* b, int job)
{
    if (job == 0 && n >= 1 && n <= small_system_max && no_exchanges(n, ipvt)) {
        small_solve[n - 1](a, lda, b);
        return;
    }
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
