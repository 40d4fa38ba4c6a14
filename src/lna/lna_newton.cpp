// The structured Newton solve of the LNA system (see lna_newton.h).
//
// The V block of the state holds the upper triangle of the symmetric
// covariance, row by row. On such triangles the Jacobian's V block is the
// Lyapunov operator restricted to symmetric matrices, so the V part of
// P x = b is solved by the symmetric X of the Lyapunov equation whose right
// side is the symmetric matrix of the triangle; X's triangle is the answer.

#include "support/r_blas_lapack.h"

#include "lna/lna_newton.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "lna/lna.h"
#include "solver/solver.h"

namespace tovi {

namespace {

inline double& elem(std::vector<double>& a, int ld, int i, int j)
{
    return a[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ld];
}

// y[0..count) += factor * x[0..count), four at a time.
inline void axpy(int count, double factor, const double* x, double* y)
{
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        y[k] += factor * x[k];
        y[k + 1] += factor * x[k + 1];
        y[k + 2] += factor * x[k + 2];
        y[k + 3] += factor * x[k + 3];
    }
    for (; k < count; ++k)
        y[k] += factor * x[k];
}

// c <- the upper triangle of the product whose column b is the sum over l
// of coef(l, b) times column l of columns (the inner loops run down
// contiguous columns, as in dgemm); the rest of c is left as it is.
void upper_triangle_of_product(int n, const double* coef, const double* columns, double* c)
{
    for (int b = 0; b < n; ++b) {
        double* target = c + static_cast<std::size_t>(b) * n;
        std::fill(target, target + b + 1, 0.0);
        const double* weights = coef + static_cast<std::size_t>(b) * n;
        for (int l = 0; l < n; ++l)
            axpy(b + 1, weights[l], columns + static_cast<std::size_t>(l) * n, target);
    }
}

// c <- Q' C Q for the symmetric C, on and above the diagonal only: t = C Q,
// then the triangle of Q' t.
void to_schur_basis(int n, const double* q, const double* q_t, double* c, double* t)
{
    const double one = 1.0;
    const double zero = 0.0;
    F77_CALL(dgemm)
    ("N", "N", &n, &n, &n, &one, c, &n, q, &n, &zero, t, &n FCONE FCONE);
    upper_triangle_of_product(n, t, q_t, c);
}

// c <- Q Y Q' for the symmetric Y held in full in c, on and above the
// diagonal only: t = Q Y, then the triangle of t Q' (column b of Q' is row
// b of Q).
void from_schur_basis(int n, const double* q, const double* q_t, double* c, double* t)
{
    const double one = 1.0;
    const double zero = 0.0;
    F77_CALL(dgemm)
    ("N", "N", &n, &n, &n, &one, q, &n, c, &n, &zero, t, &n FCONE FCONE);
    upper_triangle_of_product(n, q_t, t, c);
}

// Operation counts of the Schur method: dgees with its vectors takes about
// 25 n^3, and a solve 7 n^3 (the transforms to and from the Schur basis
// and the quasi-triangular solve). A factor serves the corrector iterations
// of several steps, about this many solves.
constexpr double schur_factor_operations = 25.0;
constexpr double schur_solve_operations = 7.0;
constexpr double solves_per_factor = 8.0;

}  // namespace

LnaNewton::LnaNewton(int n, CovarianceSolve method)
    : n_(n), neq_(lna_neq(n)), nv_(n * (n + 1) / 2), method_(method), feedback_(n),
      lu_(static_cast<std::size_t>(n) * n), pivots_(static_cast<std::size_t>(n)),
      schur_(static_cast<std::size_t>(n) * n), schur_t_(static_cast<std::size_t>(n) * n),
      schur_j_(static_cast<std::size_t>(n) * n), schur_j_source_(static_cast<std::size_t>(n) * n),
      wr_j_(static_cast<std::size_t>(n)), wi_j_(static_cast<std::size_t>(n)),
      q_(static_cast<std::size_t>(n) * n),
      q_t_(static_cast<std::size_t>(n) * n),
      c_(static_cast<std::size_t>(n) * n), t_(static_cast<std::size_t>(n) * n),
      wr_(static_cast<std::size_t>(n)), wi_(static_cast<std::size_t>(n)),
      bwork_(static_cast<std::size_t>(n))
{
    lu_diagonal_.resize(static_cast<std::size_t>(n));
    // The work space dgees asks for at this size, asked once.
    int lwork = -1;
    int sdim = 0;
    int info = 0;
    double best = 0.0;
    F77_CALL(dgees)
    ("V", "N", nullptr, &n_, schur_.data(), &n_, &sdim, wr_.data(), wi_.data(),
     q_.data(), &n_, &best, &lwork, bwork_.data(), &info FCONE FCONE);
    lwork = std::max(3 * n, static_cast<int>(best));
    work_.resize(static_cast<std::size_t>(std::max(lwork, 1)));
    block_start_.reserve(static_cast<std::size_t>(n));
    for (SparseColumns* d : {&d_v_, &d_m_, &lower_, &upper_}) {
        const std::size_t rows = d == &d_v_ ? static_cast<std::size_t>(nv_) : n;
        d->start.reserve(static_cast<std::size_t>(n) + 1);
        d->row.reserve(rows * n);
        d->value.reserve(rows * n);
    }
    block_size_.reserve(static_cast<std::size_t>(n));
}

bool LnaNewton::factor(double gamma, const double* j, const double* d_v, const double* d_m)
{
    const int n = n_;
    gamma_ = gamma;
    d_v_.assign(nv_, n, d_v);
    d_m_.assign(n, n, d_m);

    // I - gamma J for the phi and m blocks.
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < n; ++r) {
            const double scaled = -gamma * j[r + static_cast<std::size_t>(c) * n];
            elem(lu_, n, r, c) = scaled + (r == c ? 1.0 : 0.0);
        }
    }
    if (dgefa(lu_.data(), n, n, pivots_.data()) != 0)
        return false;
    lower_.start.clear();
    lower_.row.clear();
    lower_.value.clear();
    upper_.start.clear();
    upper_.row.clear();
    upper_.value.clear();
    for (int c = 0; c < n; ++c) {
        lower_.start.push_back(static_cast<int>(lower_.row.size()));
        upper_.start.push_back(static_cast<int>(upper_.row.size()));
        for (int r = 0; r < n; ++r) {
            const double value = elem(lu_, n, r, c);
            if (r == c || value == 0.0)
                continue;
            SparseColumns& factor = r > c ? lower_ : upper_;
            factor.row.push_back(r);
            factor.value.push_back(value);
        }
        lu_diagonal_[static_cast<std::size_t>(c)] = elem(lu_, n, c, c);
    }
    lower_.start.push_back(static_cast<int>(lower_.row.size()));
    upper_.start.push_back(static_cast<int>(upper_.row.size()));

    ordered_ = false;
    if (method_ != CovarianceSolve::schur) {
        feedback_.order(j);
        const double cube = static_cast<double>(n) * n * n;
        ordered_ = method_ == CovarianceSolve::ordered ||
                   feedback_.factor_cost() + solves_per_factor * feedback_.solve_cost() <
                       (schur_factor_operations + solves_per_factor * schur_solve_operations) *
                           cube;
        if (ordered_) {
            const FeedbackLyapunov::Factored factored = feedback_.factor(gamma, j);
            if (factored != FeedbackLyapunov::Factored::unstable)
                return factored == FeedbackLyapunov::Factored::ready;
            ordered_ = false;
        }
    }

    // The Schur form J = Q T_J Q' serves every gamma, as I/2 - gamma J =
    // Q (I/2 - gamma T_J) Q'. The step core forms a new Newton matrix when
    // gamma changes, with J formed again at the new point; where J is the
    // same as at the last factor (first-order reactions only), its Schur form
    // is taken again instead of computed anew.
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    if (!schur_of_j_ || !std::equal(j, j + nn, schur_j_source_.begin())) {
        schur_of_j_ = false;
        std::copy(j, j + nn, schur_j_.begin());
        int lwork = static_cast<int>(work_.size());
        int sdim = 0;
        int info = 0;
        F77_CALL(dgees)
        ("V", "N", nullptr, &n_, schur_j_.data(), &n_, &sdim, wr_j_.data(),
         wi_j_.data(), q_.data(), &n_, work_.data(), &lwork, bwork_.data(),
         &info FCONE FCONE);
        if (info != 0)
            return false;
        std::copy(j, j + nn, schur_j_source_.begin());
        schur_of_j_ = true;
        for (int c = 0; c < n; ++c)
            for (int r = 0; r < n; ++r)
                elem(q_t_, n, c, r) = elem(q_, n, r, c);
    }
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < n; ++r)
            elem(schur_, n, r, c) = -gamma * elem(schur_j_, n, r, c) + (r == c ? 0.5 : 0.0);
        wr_[static_cast<std::size_t>(c)] = 0.5 - gamma * wr_j_[static_cast<std::size_t>(c)];
        wi_[static_cast<std::size_t>(c)] = -gamma * wi_j_[static_cast<std::size_t>(c)];
    }
    // The Lyapunov operator of A = I/2 - gamma J has the eigenvalues
    // lambda_i + lambda_j of A, and the quasi-triangular solve divides by
    // them. As the dense factorisation refuses only an exactly zero pivot,
    // only an exactly zero sum is refused here: a nearly singular matrix
    // gives large corrections, which the corrector's convergence test
    // judges as it judges those of the dense matrix.
    for (int a = 0; a < n; ++a)
        for (int b = a; b < n; ++b)
            if (wr_[a] + wr_[b] == 0.0 && wi_[a] + wi_[b] == 0.0)
                return false;

    // The diagonal blocks of T: a 2 x 2 block holds a pair of complex
    // eigenvalues and shows as a non-zero below the diagonal.
    block_start_.clear();
    block_size_.clear();
    for (int k = 0; k < n;) {
        const int size = (k + 1 < n && elem(schur_, n, k + 1, k) != 0.0) ? 2 : 1;
        block_start_.push_back(k);
        block_size_.push_back(size);
        k += size;
    }
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r)
            elem(schur_t_, n, c, r) = elem(schur_, n, r, c);
    return true;
}

namespace {

// Whether the values x[0..zero_run) are all zero (of either sign): a test
// of their bits, in four lanes that the compiler takes two at a time.
constexpr int zero_run = 16;
inline bool all_zero(const double* x)
{
    const auto bits_of = [](const double* v) {
        std::uint64_t b;
        std::memcpy(&b, v, sizeof b);
        return b;
    };
    std::uint64_t bits[4] = {0, 0, 0, 0};
    for (int k = 0; k < zero_run; k += 4)
        for (int l = 0; l < 4; ++l)
            bits[l] |= bits_of(x + k + l);
    return (((bits[0] | bits[1]) | (bits[2] | bits[3])) << 1) == 0;  // the sign bit left out
}

}  // namespace

// The coupling blocks are mostly zeros: runs of zeros are passed over by one
// test, and only the others are looked at value by value.
void LnaNewton::SparseColumns::assign(int rows, int columns, const double* dense)
{
    start.clear();
    row.clear();
    value.clear();
    const auto take = [&](const double* column, int r) {
        if (column[r] != 0.0) {
            row.push_back(r);
            value.push_back(column[r]);
        }
    };
    for (int c = 0; c < columns; ++c) {
        start.push_back(static_cast<int>(row.size()));
        const double* column = dense + static_cast<std::size_t>(c) * rows;
        int r = 0;
        for (; r + zero_run <= rows; r += zero_run) {
            if (all_zero(column + r))
                continue;
            for (int k = r; k < r + zero_run; ++k)
                take(column, k);
        }
        for (; r < rows; ++r)
            take(column, r);
    }
    start.push_back(static_cast<int>(row.size()));
}

void LnaNewton::add_coupling_sums(const double* w, double* sums) const
{
    for (int c = 0; c < n_; ++c) {
        const double weight = w[c];
        for (int k = d_v_.start[c]; k < d_v_.start[c + 1]; ++k)
            sums[d_v_.row[k]] += std::fabs(d_v_.value[k]) / weight;
    }
}

void LnaNewton::clear_couplings(double* d_v, double* d_m) const
{
    for (const auto& [d, rows, dense] :
         {std::tuple<const SparseColumns&, int, double*>{d_v_, nv_, d_v}, {d_m_, n_, d_m}}) {
        for (int c = 0; c < n_; ++c)
            for (int k = d.start[c]; k < d.start[c + 1]; ++k)
                dense[d.row[k] + static_cast<std::size_t>(c) * rows] = 0.0;
    }
}

void LnaNewton::SparseColumns::multiply_add(double factor, const double* x, double* y) const
{
    const int columns = static_cast<int>(start.size()) - 1;
    for (int c = 0; c < columns; ++c) {
        const double scaled = factor * x[c];
        for (int k = start[c]; k < start[c + 1]; ++k)
            y[row[k]] += value[k] * scaled;
    }
}

// A zero multiplier is passed over as dgesl passes it over, and a zero of
// the factors adds nothing, so the result is dgesl's to the last bit.
void LnaNewton::solve_mean_block(double* b) const
{
    const int n = n_;
    for (int k = 0; k + 1 < n; ++k) {
        const int l = pivots_[static_cast<std::size_t>(k)] - 1;
        const double t = b[l];
        if (l != k) {
            b[l] = b[k];
            b[k] = t;
        }
        if (t == 0.0)
            continue;
        for (int e = lower_.start[k]; e < lower_.start[k + 1]; ++e)
            b[lower_.row[e]] += t * lower_.value[e];
    }
    for (int k = n - 1; k >= 0; --k) {
        b[k] /= lu_diagonal_[static_cast<std::size_t>(k)];
        const double t = -b[k];
        if (t == 0.0)
            continue;
        for (int e = upper_.start[k]; e < upper_.start[k + 1]; ++e)
            b[upper_.row[e]] += t * upper_.value[e];
    }
}

namespace {

// Solves the m x m system a x = b (m at most 4, a by columns) in place by
// Gaussian elimination with partial pivoting. The Lyapunov operator of the
// blocks is regular (factor refuses eigenvalue sums near zero), so no pivot
// is zero.
void solve_small(int m, double* a, double* b)
{
    for (int k = 0; k < m; ++k) {
        int pivot = k;
        for (int r = k + 1; r < m; ++r)
            if (std::abs(a[r + 4 * k]) > std::abs(a[pivot + 4 * k]))
                pivot = r;
        if (pivot != k) {
            for (int c = k; c < m; ++c)
                std::swap(a[k + 4 * c], a[pivot + 4 * c]);
            std::swap(b[k], b[pivot]);
        }
        for (int r = k + 1; r < m; ++r) {
            const double factor = a[r + 4 * k] / a[k + 4 * k];
            for (int c = k + 1; c < m; ++c)
                a[r + 4 * c] -= factor * a[k + 4 * c];
            b[r] -= factor * b[k];
        }
    }
    for (int k = m - 1; k >= 0; --k) {
        double sum = b[k];
        for (int c = k + 1; c < m; ++c)
            sum -= a[k + 4 * c] * b[c];
        b[k] = sum / a[k + 4 * k];
    }
}

// Four partial sums, so that the additions do not wait on one another:
// the solve's inner products are short, and their latency, not the
// arithmetic, would bound them.
double dot(int count, const double* x, const double* y)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        s0 += x[k] * y[k];
        s1 += x[k + 1] * y[k + 1];
        s2 += x[k + 2] * y[k + 2];
        s3 += x[k + 3] * y[k + 3];
    }
    for (; k < count; ++k)
        s0 += x[k] * y[k];
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

// T is upper quasi-triangular, so block (p, q) of T Y + Y T' = C reads
//
//   T_pp Y_pq + Y_pq T_qq' = C_pq - sum_{k beyond p} T_pk Y_kq
//                                 - sum_{l beyond q} Y_pl T_ql',
//
// and the blocks are solved from the last column of blocks to the first,
// each column from its diagonal block upwards: every Y on the right is then
// known, those below the diagonal as the transposes of blocks already
// solved. Only the upper triangle of blocks is solved (Y is symmetric), and
// each solution is written to both triangles, so that the sums read
// contiguous columns: Y_kq down column j, Y_pl as Y_lp down column i, and
// the rows of T as the columns of T'. The matrix is overwritten in place:
// a right side reads only entries of C on or above the diagonal that have
// not been solved yet, and solved entries of Y.
void LnaNewton::solve_transformed()
{
    const int n = n_;
    const int blocks = static_cast<int>(block_start_.size());
    double* y = c_.data();
    const double* tt = schur_t_.data();
    auto column = [n](const double* base, int c) { return base + static_cast<std::size_t>(c) * n; };

    for (int q = blocks - 1; q >= 0; --q) {
        const int q0 = block_start_[q];
        const int qb = block_size_[q];
        const int q_end = q0 + qb;
        for (int p = q; p >= 0; --p) {
            const int p0 = block_start_[p];
            const int pa = block_size_[p];
            const int p_end = p0 + pa;
            // The right side of the block, element (r, c) at r + pa * c.
            double rhs[4];
            for (int c = 0; c < qb; ++c) {
                const int j = q0 + c;
                for (int r = 0; r < pa; ++r) {
                    const int i = p0 + r;
                    // Within a diagonal block the lower element is the
                    // upper one's twin.
                    double value = i <= j ? elem(c_, n, i, j) : elem(c_, n, j, i);
                    value -= dot(n - p_end, column(tt, i) + p_end, column(y, j) + p_end);
                    value -= dot(n - q_end, column(y, i) + q_end, column(tt, j) + q_end);
                    rhs[r + pa * c] = value;
                }
            }
            // T_pp Y + Y T_qq' as a matrix on vec(Y), by columns.
            const int m = pa * qb;
            double a[16];
            for (int c = 0; c < qb; ++c) {
                for (int r = 0; r < pa; ++r) {
                    const int row = r + pa * c;
                    for (int c2 = 0; c2 < qb; ++c2) {
                        for (int r2 = 0; r2 < pa; ++r2) {
                            double value = 0.0;
                            if (c2 == c) value += elem(schur_, n, p0 + r, p0 + r2);
                            if (r2 == r) value += elem(schur_, n, q0 + c, q0 + c2);
                            a[row + 4 * (r2 + pa * c2)] = value;
                        }
                    }
                }
            }
            if (m == 1)
                rhs[0] /= a[0];
            else
                solve_small(m, a, rhs);
            for (int c = 0; c < qb; ++c) {
                for (int r = 0; r < pa; ++r) {
                    elem(c_, n, p0 + r, q0 + c) = rhs[r + pa * c];
                    elem(c_, n, q0 + c, p0 + r) = rhs[r + pa * c];
                }
            }
        }
    }
}

void LnaNewton::solve(double* x)
{
    const int n = n_;
    double* phi = x;
    double* v = x + n;
    double* m = x + lna_mean_index(neq_, n);

    // phi: (I - gamma J) x_phi = b_phi.
    solve_mean_block(phi);

    // m: (I - gamma J) x_m = b_m + gamma D_m x_phi.
    d_m_.multiply_add(gamma_, phi, m);
    solve_mean_block(m);

    // V: the right side b_V + gamma D_V x_phi, a symmetric matrix C whose
    // upper triangle the state holds row after row, as the ordered solve
    // takes it.
    d_v_.multiply_add(gamma_, phi, v);
    if (ordered_) {
        feedback_.solve(v);
        return;
    }
    for (int a = 0; a < n; ++a) {
        for (int b = a; b < n; ++b) {
            const double value = x[lna_cov_index(n, a, b)];
            elem(c_, n, a, b) = value;
            elem(c_, n, b, a) = value;
        }
    }
    // With A = Q T Q': T Y + Y T' = Q' C Q, and X = Q Y Q'.
    to_schur_basis(n, q_.data(), q_t_.data(), c_.data(), t_.data());
    solve_transformed();
    from_schur_basis(n, q_.data(), q_t_.data(), c_.data(), t_.data());
    for (int a = 0; a < n; ++a)
        for (int b = a; b < n; ++b)
            x[lna_cov_index(n, a, b)] = elem(c_, n, a, b);
}

}  // namespace tovi
