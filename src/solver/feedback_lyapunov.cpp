// The Lyapunov equation of a sparse, nearly triangular matrix (see
// feedback_lyapunov.h).

#include "feedback_lyapunov.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "solver.h"

namespace tovi {

namespace {

// A trial solve whose residual exceeds this many times the rounding of its
// arithmetic (n units of the size of A X) is judged unstable: a stable solve
// leaves well under one such unit, an unstable one many orders more.
constexpr double largest_trial_residual = 1e3;

inline double entry(const double* a, int n, int r, int c)
{
    return a[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n];
}

}  // namespace

FeedbackLyapunov::FeedbackLyapunov(int n)
    : n_(n), position_(static_cast<std::size_t>(n)), species_(static_cast<std::size_t>(n)),
      diagonal_(static_cast<std::size_t>(n)),
      inverse_sum_(static_cast<std::size_t>(n) * n), right_(static_cast<std::size_t>(n) * n),
      trial_(static_cast<std::size_t>(n) * n),
      in_degree_(static_cast<std::size_t>(n)), out_degree_(static_cast<std::size_t>(n)),
      placed_(static_cast<std::size_t>(n))
{
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    feedback_.reserve(static_cast<std::size_t>(n));
    back_.reserve(static_cast<std::size_t>(n));
    row_start_.reserve(static_cast<std::size_t>(n) + 1);
    row_species_.reserve(nn);
    row_value_.reserve(nn);
    feedback_start_.reserve(static_cast<std::size_t>(n) + 1);
    feedback_species_.reserve(nn);
    feedback_value_.reserve(nn);
}

int FeedbackLyapunov::order(const double* j)
{
    const int n = n_;
    pattern_nonzeros_ = 0;
    for (int s = 0; s < n; ++s) {
        in_degree_[s] = 0;
        out_degree_[s] = 0;
        placed_[s] = 0;
    }
    // An influence of c on r is an off-diagonal non-zero J(r, c).
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < n; ++r) {
            if (r != c && entry(j, n, r, c) != 0.0) {
                in_degree_[r] += 1;
                out_degree_[c] += 1;
                pattern_nonzeros_ += 1;
            }
        }
    }
    const auto take_out = [&](int v) {
        placed_[v] = 1;
        for (int r = 0; r < n; ++r)
            if (!placed_[r] && entry(j, n, r, v) != 0.0)
                in_degree_[r] -= 1;
        for (int c = 0; c < n; ++c)
            if (!placed_[c] && entry(j, n, v, c) != 0.0)
                out_degree_[c] -= 1;
    };

    feedback_.clear();
    back_.clear();
    int front = 0;
    int left = n;
    while (left > 0) {
        bool progress = false;
        for (int v = 0; v < n; ++v) {
            if (!placed_[v] && in_degree_[v] == 0) {
                species_[front++] = v;
                take_out(v);
                --left;
                progress = true;
            }
        }
        for (int v = 0; v < n; ++v) {
            if (!placed_[v] && out_degree_[v] == 0) {
                back_.push_back(v);
                take_out(v);
                --left;
                progress = true;
            }
        }
        if (progress || left == 0)
            continue;
        int chosen = -1;
        long best = -1;
        for (int v = 0; v < n; ++v) {
            const long score = static_cast<long>(in_degree_[v]) * out_degree_[v];
            if (!placed_[v] && score > best) {
                best = score;
                chosen = v;
            }
        }
        feedback_.push_back(chosen);
        take_out(chosen);
        --left;
    }
    // Sinks in the reverse of their taking out: a sink taken later may
    // influence one taken before it. The feedback species come last, after
    // every species that influences them.
    for (auto it = back_.rbegin(); it != back_.rend(); ++it)
        species_[front++] = *it;
    for (int f : feedback_)
        species_[front++] = f;
    for (int place = 0; place < n; ++place)
        position_[species_[place]] = place;
    return static_cast<int>(feedback_.size());
}

// A triangular solve visits the n(n+1)/2 entries of the triangle, each with
// a division and the non-zeros of two rows of T; the capacitance system has
// p n unknowns.
double FeedbackLyapunov::factor_cost() const
{
    const double n = n_;
    const double pn = static_cast<double>(feedback_.size()) * n;
    const double triangular = n * (n + 1.0) + 2.0 * n * pattern_nonzeros_;
    return pn * triangular + 2.0 / 3.0 * pn * pn * pn;
}

double FeedbackLyapunov::solve_cost() const
{
    const double n = n_;
    const double pn = static_cast<double>(feedback_.size()) * n;
    const double triangular = n * (n + 1.0) + 2.0 * n * pattern_nonzeros_;
    if (feedback_.empty())
        return triangular;
    return 2.0 * triangular + 2.0 * pn * pn + n * n + 4.0 * n * pattern_nonzeros_;
}

FeedbackLyapunov::Factored FeedbackLyapunov::factor(double gamma, const double* j)
{
    const int n = n_;
    row_start_.clear();
    row_species_.clear();
    row_value_.clear();
    for (int place = 0; place < n; ++place) {
        const int s = species_[place];
        diagonal_[place] = 0.5 - gamma * entry(j, n, s, s);
        row_start_.push_back(static_cast<int>(row_species_.size()));
        for (int c = 0; c < n; ++c) {
            const double value = entry(j, n, s, c);
            if (c != s && value != 0.0 && position_[c] < place) {
                row_species_.push_back(c);
                row_value_.push_back(-gamma * value);
            }
        }
    }
    row_start_.push_back(static_cast<int>(row_species_.size()));
    // The order places every species that influences an earlier one among
    // the feedback species, so these columns hold all of A above the
    // diagonal.
    feedback_start_.clear();
    feedback_species_.clear();
    feedback_value_.clear();
    for (int f : feedback_) {
        feedback_start_.push_back(static_cast<int>(feedback_species_.size()));
        for (int r = 0; r < n; ++r) {
            const double value = entry(j, n, r, f);
            if (r != f && value != 0.0 && position_[r] < position_[f]) {
                feedback_species_.push_back(r);
                feedback_value_.push_back(-gamma * value);
            }
        }
    }
    feedback_start_.push_back(static_cast<int>(feedback_species_.size()));

    // The triangular solve divides by the sums of two diagonal entries of
    // T; as the dense factorisation refuses only an exactly zero pivot,
    // only an exactly zero sum is refused.
    // The solve multiplies by their reciprocals, which are formed once here:
    // a division at every entry would be the solve's longest wait.
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b <= a; ++b) {
            const double sum = diagonal_[a] + diagonal_[b];
            if (sum == 0.0)
                return Factored::singular;
            inverse_sum_[static_cast<std::size_t>(a) * n + b] = 1.0 / sum;
        }
    }

    // Without feedback the solve is a substitution through T, which is
    // stable as a triangular solve is.
    const int p = static_cast<int>(feedback_.size());
    if (p == 0)
        return Factored::ready;
    // The capacitance matrix I + G: its column (a, k) is the unit vector
    // plus the feedback columns of the triangular solution for x_f = e_k,
    // f the a-th feedback species.
    const int pn = p * n;
    const std::size_t size = static_cast<std::size_t>(pn) * pn;
    if (capacitance_.size() < size)
        capacitance_.resize(size);
    if (static_cast<int>(pivots_.size()) < pn) {
        pivots_.resize(static_cast<std::size_t>(pn));
        columns_.resize(static_cast<std::size_t>(pn));
    }
    std::fill(capacitance_.begin(), capacitance_.begin() + static_cast<std::ptrdiff_t>(size), 0.0);
    double* unit = right_.data();
    for (int a = 0; a < p; ++a) {
        for (int k = 0; k < n; ++k) {
            std::fill(right_.begin(), right_.end(), 0.0);
            std::fill(columns_.begin(), columns_.begin() + pn, 0.0);
            columns_[static_cast<std::size_t>(a) * n + k] = -1.0;
            // -(-(u_f e_k' + e_k u_f')) = u_f e_k' + e_k u_f'.
            subtract_feedback(columns_.data(), unit);
            solve_triangular(unit, first_place(a, k));
            double* column = capacitance_.data() + static_cast<std::size_t>(a * n + k) * pn;
            for (int b = 0; b < p; ++b) {
                const int g = feedback_[b];
                for (int r = 0; r < n; ++r)
                    column[b * n + r] = entry(unit, n, r, g);
            }
            column[a * n + k] += 1.0;
        }
    }
    if (dgefa(capacitance_.data(), pn, pn, pivots_.data()) != 0)
        return Factored::singular;
    return trial_residual() <= largest_trial_residual ? Factored::ready : Factored::unstable;
}

// A X + X A' - C from the entries of A by place: the diagonal, the rows of T
// and the feedback columns.
double FeedbackLyapunov::trial_residual()
{
    const int n = n_;
    const std::size_t nn = static_cast<std::size_t>(n);
    const auto right_side = [](int a, int b) { return 1.0 + ((3 * a + 5 * b) % 7) / 7.0; };
    double* x = trial_.data();
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b)
            x[a + b * nn] = x[b + a * nn] = right_side(a, b);
    solve(x);
    // A X by rows of A into right_, row si of A X at column si.
    double* product = right_.data();
    double size_a = 0.0;
    double size_x = 0.0;
    for (int i = 0; i < n; ++i) {
        const int si = species_[i];
        double row_size = std::fabs(diagonal_[i]);
        for (int c = 0; c < n; ++c)
            product[si + c * nn] = diagonal_[i] * x[si + c * nn];
        for (int k = row_start_[i]; k < row_start_[i + 1]; ++k) {
            row_size += std::fabs(row_value_[k]);
            for (int c = 0; c < n; ++c)
                product[si + c * nn] += row_value_[k] * x[row_species_[k] + c * nn];
        }
        size_a = std::max(size_a, row_size);
    }
    for (std::size_t a = 0; a < feedback_.size(); ++a) {
        const int f = feedback_[a];
        for (int e = feedback_start_[a]; e < feedback_start_[a + 1]; ++e) {
            const int r = feedback_species_[e];
            for (int c = 0; c < n; ++c)
                product[r + c * nn] += feedback_value_[e] * x[f + c * nn];
        }
    }
    double largest = 0.0;
    for (std::size_t k = 0; k < nn * nn; ++k)
        size_x = std::max(size_x, std::fabs(x[k]));
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b <= a; ++b) {
            const double r = product[a + b * nn] + product[b + a * nn] - right_side(a, b);
            largest = std::max(largest, std::fabs(r));
        }
    }
    // Rounding leaves a residual of a few units of the size of A X.
    const double scale = (2.0 * size_a * size_x + 2.0) * n * 2.220446049250313e-16;
    return largest / scale;
}

void FeedbackLyapunov::solve(double* c)
{
    const int n = n_;
    const int p = static_cast<int>(feedback_.size());
    if (p == 0) {
        solve_triangular(c);
        return;
    }
    std::copy(c, c + static_cast<std::ptrdiff_t>(n) * n, right_.begin());
    solve_triangular(c);
    for (int a = 0; a < p; ++a)
        for (int k = 0; k < n; ++k)
            columns_[static_cast<std::size_t>(a) * n + k] = entry(c, n, k, feedback_[a]);
    dgesl(capacitance_.data(), p * n, p * n, pivots_.data(), columns_.data(), 0);
    std::copy(right_.begin(), right_.end(), c);
    subtract_feedback(columns_.data(), c);
    solve_triangular(c);
}

// Entry (i, j) of T X + X T' = C, the place of j at or before that of i,
// reads
//
//   (T_ii + T_jj) X_ij = C_ij - sum_k T_ik X_kj - sum_k T_jk X_ik,
//
// the sums over the non-zeros of T below the diagonal in rows i and j: every
// X on the right has an earlier pair of places, so the triangle is solved
// row after row of places. Each solution is written to both triangles, and
// the entries not yet solved still hold C.
void FeedbackLyapunov::solve_triangular(double* c, int first) const
{
    const int n = n_;
    const std::size_t nn = static_cast<std::size_t>(n);
    for (int i = first; i < n; ++i) {
        const int si = species_[i];
        const int i_begin = row_start_[i];
        const int i_end = row_start_[i + 1];
        const double* inverse = inverse_sum_.data() + static_cast<std::size_t>(i) * nn;
        for (int j = 0; j <= i; ++j) {
            const int sj = species_[j];
            double* column_j = c + static_cast<std::size_t>(sj) * nn;
            double sum = column_j[si];
            for (int k = i_begin; k < i_end; ++k)
                sum -= row_value_[k] * column_j[row_species_[k]];
            for (int k = row_start_[j]; k < row_start_[j + 1]; ++k)
                sum -= row_value_[k] * c[si + static_cast<std::size_t>(row_species_[k]) * nn];
            const double x = sum * inverse[j];
            column_j[si] = x;
            c[sj + static_cast<std::size_t>(si) * nn] = x;
        }
    }
}

// The right side u_f e_k' + e_k u_f' (f the a-th feedback species) is zero outside row and column k and
// the rows of u_f. An entry reads only entries of earlier pairs of places,
// whose larger place is at most its own, so the solution is zero in every
// row of places before the least of max(place of k, place of r) over the
// rows r of u_f.
int FeedbackLyapunov::first_place(int a, int k) const
{
    int first = n_;
    for (int e = feedback_start_[a]; e < feedback_start_[a + 1]; ++e)
        first = std::min(first, std::max(position_[k], position_[feedback_species_[e]]));
    return first;
}

void FeedbackLyapunov::subtract_feedback(const double* columns, double* c) const
{
    const int n = n_;
    const std::size_t nn = static_cast<std::size_t>(n);
    for (std::size_t a = 0; a < feedback_.size(); ++a) {
        const double* x = columns + a * nn;
        for (int e = feedback_start_[a]; e < feedback_start_[a + 1]; ++e) {
            const int r = feedback_species_[e];
            const double u = feedback_value_[e];
            for (int k = 0; k < n; ++k) {
                c[r + static_cast<std::size_t>(k) * nn] -= u * x[k];
                c[k + static_cast<std::size_t>(r) * nn] -= u * x[k];
            }
        }
    }
}

}  // namespace tovi
