// The Lyapunov equation of a sparse, nearly triangular matrix (see
// feedback_lyapunov.h).

#include "lna/feedback_lyapunov.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "solver/solver.h"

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

// Row i of the triangle of places j <= i, packed row after row, starts at
// i (i + 1) / 2.
inline std::size_t row_offset(int i)
{
    return static_cast<std::size_t>(i) * (static_cast<std::size_t>(i) + 1) / 2;
}

inline std::size_t triangle_size(int n) { return row_offset(n); }

// Entry (i, j) of a work matrix by places, either triangle.
inline std::size_t lower(std::size_t m, int i, int j)
{
    return i >= j ? i * m + j : j * m + i;
}

// The columns of the capacitance system solved together.
constexpr int capacitance_lanes = 4;

}  // namespace

FeedbackLyapunov::FeedbackLyapunov(int n)
    : n_(n), stride_(n + 1), position_(static_cast<std::size_t>(n)),
      species_(static_cast<std::size_t>(n)), pattern_(static_cast<std::size_t>(n) * n),
      lowest_(static_cast<std::size_t>(n)), diagonal_(static_cast<std::size_t>(n)),
      inverse_sum_(triangle_size(n)), caller_index_(triangle_size(n)),
      solution_(static_cast<std::size_t>(n + 1) * (n + 1)),
      right_(static_cast<std::size_t>(n + 1) * (n + 1)),
      lanes_(capacitance_lanes * static_cast<std::size_t>(n + 1) * (n + 1)),
      product_(static_cast<std::size_t>(n) * n), trial_right_(triangle_size(n)),
      in_degree_(static_cast<std::size_t>(n)),
      out_degree_(static_cast<std::size_t>(n)), placed_(static_cast<std::size_t>(n))
{
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    feedback_.reserve(static_cast<std::size_t>(n));
    back_.reserve(static_cast<std::size_t>(n));
    band_place_.reserve(nn);
    band_value_.reserve(nn);
    feedback_start_.reserve(static_cast<std::size_t>(n) + 1);
    feedback_place_.reserve(nn);
    feedback_value_.reserve(nn);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b)
            trial_right_[row_offset(a) + b] = 1.0 + ((3 * a + 5 * b) % 7) / 7.0;
}

int FeedbackLyapunov::order(const double* j)
{
    const int n = n_;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    bool same = has_order_;
    for (std::size_t e = 0; e < nn; ++e) {
        const char nonzero = j[e] != 0.0;
        same = same && pattern_[e] == nonzero;
        pattern_[e] = nonzero;
    }
    has_order_ = true;
    if (same)
        return static_cast<int>(feedback_.size());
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
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k <= i; ++k) {
            const int a = std::min(species_[i], species_[k]);
            const int b = std::max(species_[i], species_[k]);
            caller_index_[row_offset(i) + k] = a * n - a * (a - 1) / 2 + b - a;
        }
    }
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
    const int m = stride_;
    // The rows of T: the widest sets the width, the others are padded with
    // entries that read the row and column of zeros.
    width_ = 0;
    for (int place = 0; place < n; ++place) {
        const int s = species_[place];
        int count = 0;
        for (int c = 0; c < n; ++c)
            count += c != s && entry(j, n, s, c) != 0.0 && position_[c] < place;
        width_ = std::max(width_, count);
    }
    band_place_.assign(static_cast<std::size_t>(n) * width_, n);
    band_value_.assign(static_cast<std::size_t>(n) * width_, 0.0);
    for (int place = 0; place < n; ++place) {
        const int s = species_[place];
        diagonal_[place] = 0.5 - gamma * entry(j, n, s, s);
        std::size_t k = static_cast<std::size_t>(place) * width_;
        lowest_[place] = place;
        for (int c = 0; c < n; ++c) {
            const double value = entry(j, n, s, c);
            if (c != s && value != 0.0 && position_[c] < place) {
                band_place_[k] = position_[c];
                band_value_[k] = -gamma * value;
                lowest_[place] = std::min(lowest_[place], position_[c]);
                ++k;
            }
        }
    }
    // The order places every species that influences an earlier one among
    // the feedback species, so these columns hold all of A above the
    // diagonal.
    feedback_start_.clear();
    feedback_place_.clear();
    feedback_value_.clear();
    for (int f : feedback_) {
        feedback_start_.push_back(static_cast<int>(feedback_place_.size()));
        for (int r = 0; r < n; ++r) {
            const double value = entry(j, n, r, f);
            if (r != f && value != 0.0 && position_[r] < position_[f]) {
                feedback_place_.push_back(position_[r]);
                feedback_value_.push_back(-gamma * value);
            }
        }
    }
    feedback_start_.push_back(static_cast<int>(feedback_place_.size()));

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
            inverse_sum_[row_offset(a) + b] = 1.0 / sum;
        }
    }

    // Without feedback the solve is a substitution through T, which is
    // stable as a triangular solve is.
    const int p = static_cast<int>(feedback_.size());
    if (p == 0)
        return Factored::ready;
    // The capacitance matrix I + G: its column (a, k) is the unit vector
    // plus the feedback columns of the triangular solution for x_f = e_k,
    // f the a-th feedback species and k a place, whose right side is
    // u_f e_k' + e_k u_f'. Four such columns are solved at once, on lanes
    // that are all zero before each group: the entries a group's solve and
    // right sides write are cleared after it.
    const int pn = p * n;
    const std::size_t size = static_cast<std::size_t>(pn) * pn;
    if (capacitance_.size() < size)
        capacitance_.resize(size);
    if (static_cast<int>(pivots_.size()) < pn) {
        pivots_.resize(static_cast<std::size_t>(pn));
        columns_.resize(static_cast<std::size_t>(pn));
    }
    constexpr int lanes = capacitance_lanes;
    double* const x = lanes_.data();
    const auto at = [&](int row, int column) {
        return x + (static_cast<std::size_t>(row) * m + column) * lanes;
    };
    for (int a = 0; a < p; ++a) {
        for (int k0 = 0; k0 < n; k0 += lanes) {
            const int count = std::min(lanes, n - k0);
            int first = n;
            for (int l = 0; l < count; ++l) {
                const int k = k0 + l;
                first = std::min(first, first_place(a, k));
                for (int e = feedback_start_[a]; e < feedback_start_[a + 1]; ++e) {
                    const int r = feedback_place_[e];
                    double& target = at(std::max(r, k), std::min(r, k))[l];
                    target += feedback_value_[e];
                    if (r == k)
                        target += feedback_value_[e];
                }
            }
            solve_triangular<lanes>(x, first);
            for (int l = 0; l < count; ++l) {
                const int column_index = a * n + k0 + l;
                double* column = capacitance_.data() + static_cast<std::size_t>(column_index) * pn;
                for (int b = 0; b < p; ++b) {
                    const int g = position_[feedback_[b]];
                    for (int r = 0; r < n; ++r)
                        column[b * n + r] = x[lower(m, r, g) * lanes + l];
                }
                column[column_index] += 1.0;
            }
            // The right sides and the solve wrote the rows from first on.
            for (int r = first; r < n; ++r)
                std::fill(at(r, 0), at(r, r + 1), 0.0);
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
    const std::size_t m = static_cast<std::size_t>(stride_);
    const std::size_t nn = static_cast<std::size_t>(n);
    const double* right_side = trial_right_.data();
    solve_by_places([&](double* c) {
        for (int a = 0; a < n; ++a)
            std::copy(right_side + row_offset(a), right_side + row_offset(a + 1), c + a * m);
    });
    // X in full, so that A X can be formed row after row of X.
    double* x = solution_.data();
    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b)
            x[a * m + b] = x[b * m + a];
    // A X by rows of A (places), row i at product_[i n].
    double* product = product_.data();
    const auto add_row = [&](double* target, double factor, int place) {
        const double* source = x + place * m;
        for (int c = 0; c < n; ++c)
            target[c] += factor * source[c];
    };
    double size_a = 0.0;
    for (int i = 0; i < n; ++i) {
        double* target = product + i * nn;
        double row_size = std::fabs(diagonal_[i]);
        for (int c = 0; c < n; ++c)
            target[c] = diagonal_[i] * x[i * m + c];
        for (int k = i * width_; k < (i + 1) * width_; ++k) {
            row_size += std::fabs(band_value_[k]);
            add_row(target, band_value_[k], band_place_[k]);
        }
        size_a = std::max(size_a, row_size);
    }
    for (std::size_t a = 0; a < feedback_.size(); ++a) {
        const int g = position_[feedback_[a]];
        for (int e = feedback_start_[a]; e < feedback_start_[a + 1]; ++e)
            add_row(product + feedback_place_[e] * nn, feedback_value_[e], g);
    }
    double size_x = 0.0;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b)
            size_x = std::max(size_x, std::fabs(x[a * m + b]));
    double largest = 0.0;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b <= a; ++b) {
            const double r =
                product[a * nn + b] + product[b * nn + a] - right_side[row_offset(a) + b];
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
    const std::size_t m = static_cast<std::size_t>(stride_);
    const int* index = caller_index_.data();
    solve_by_places([&](double* x) {
        for (int i = 0; i < n; ++i) {
            double* row = x + i * m;
            const int* from = index + row_offset(i);
            for (int k = 0; k <= i; ++k)
                row[k] = c[from[k]];
        }
    });
    const double* x = solution_.data();
    for (int i = 0; i < n; ++i) {
        const double* row = x + i * m;
        const int* to = index + row_offset(i);
        for (int k = 0; k <= i; ++k)
            c[to[k]] = row[k];
    }
}

// The solution of T X + X T' = C - sum over f of (u_f x_f' + x_f u_f') is
// the triangular solution for C less the triangular solutions for the
// feedback terms, whose x_f the capacitance system gives from the feedback
// columns of the first.
template <class Load>
void FeedbackLyapunov::solve_by_places(const Load& load)
{
    const int n = n_;
    const std::size_t m = static_cast<std::size_t>(stride_);
    const int p = static_cast<int>(feedback_.size());
    double* x = solution_.data();
    load(x);
    // The lower triangle of C, row by row: the rest is not read.
    const auto copy_lower = [&](const double* from, double* to) {
        for (int i = 0; i < n; ++i)
            std::copy(from + i * m, from + i * m + i + 1, to + i * m);
    };
    if (p > 0)
        copy_lower(x, right_.data());
    solve_triangular<1>(x, 0);
    if (p == 0)
        return;
    for (int a = 0; a < p; ++a) {
        const int g = position_[feedback_[a]];
        for (int k = 0; k < n; ++k)
            columns_[static_cast<std::size_t>(a) * n + k] = x[lower(m, g, k)];
    }
    dgesl(capacitance_.data(), p * n, p * n, pivots_.data(), columns_.data(), 0);
    copy_lower(right_.data(), x);
    subtract_feedback(columns_.data(), x);
    solve_triangular<1>(x, 0);
}

template <int lanes>
void FeedbackLyapunov::solve_triangular(double* x, int first) const
{
    switch (width_) {
    case 0:
        solve_band<lanes, 0>(x, first);
        break;
    case 1:
        solve_band<lanes, 1>(x, first);
        break;
    case 2:
        solve_band<lanes, 2>(x, first);
        break;
    case 3:
        solve_band<lanes, 3>(x, first);
        break;
    case 4:
        solve_band<lanes, 4>(x, first);
        break;
    default:
        solve_band<lanes, -1>(x, first);
        break;
    }
}

// Entry (i, j) of T X + X T' = C, j <= i in places, reads
//
//   (T_ii + T_jj) X_ij = C_ij - sum_p T_ip X_pj - sum_q T_jq X_iq,
//
// the sums over the non-zeros of T below the diagonal in rows i and j: every
// X on the right has an earlier pair of places (X_pj in an earlier row, or
// X_jp earlier in row j <= i; X_iq earlier in row i), so the triangle can be
// solved row after row of places, each row from its first entry. Solved so,
// each entry waits for the one before it in its row (a chain of T has one
// non-zero a row), and the time goes in that wait. So rows are solved in
// groups, row i0 + r of a group at entry s - r in step s: an entry then
// reads only entries of earlier steps (row i0 + r - 1 reached entry j in
// step j + r - 1), and the entries of one step are independent, to be
// worked on side by side. The entries not yet solved still hold C. A
// padding entry of a row subtracts 0 times an entry of the row or column of
// zeros, which leaves the sum as it was.
//
// While j is at most the lowest place p of row i, every X_pj lies in row p
// of the lower triangle, read by column j from a row fixed for the whole
// row i; the steps where all rows of a group are there (for a chain, all
// but the last few entries of each row) take that path, with what each row
// reads set up once, and so do the entries left after them where they lie
// there, each row then finished in turn. The other entries (for a chain,
// the diagonal) look each X_pj up in either triangle.
// With several lanes, the same substitution runs on each lane's matrix, the
// lanes side by side.
template <int lanes, int width>
void FeedbackLyapunov::solve_band(double* x, int first) const
{
    constexpr int group = 4;
    const int n = n_;
    const std::size_t m = static_cast<std::size_t>(stride_);
    const int w = width >= 0 ? width : width_;
    const int* band_place = band_place_.data();
    const double* band_value = band_value_.data();
    const double* inverse_sum = inverse_sum_.data();

    const auto any_entry = [&](int i, int j) {
        double* row = x + i * m * lanes;
        double sum[lanes];
        for (int l = 0; l < lanes; ++l)
            sum[l] = row[j * lanes + l];
        for (int k = i * w; k < (i + 1) * w; ++k) {
            const double* xp = x + lower(m, band_place[k], j) * lanes;
            for (int l = 0; l < lanes; ++l)
                sum[l] -= band_value[k] * xp[l];
        }
        for (int k = j * w; k < (j + 1) * w; ++k) {
            const double* xq = row + band_place[k] * lanes;
            for (int l = 0; l < lanes; ++l)
                sum[l] -= band_value[k] * xq[l];
        }
        const double inverse = inverse_sum[row_offset(i) + j];
        for (int l = 0; l < lanes; ++l)
            row[j * lanes + l] = sum[l] * inverse;
    };
    const auto any_step = [&](int i0, int rows, int s) {
        const int r_begin = s > i0 ? (s - i0 + 1) / 2 : 0;
        const int r_end = std::min(rows - 1, s);
        for (int r = r_begin; r <= r_end; ++r)
            any_entry(i0 + r, s - r);
    };

    // What an entry of row i reads of its own row and the rows above.
    struct Row {
        double* row;
        const double* inverse;
        const double* above[width > 0 ? width : 1];
        double value[width > 0 ? width : 1];
    };
    const auto set_up = [&](Row& at, int i) {
        at.row = x + i * m * lanes;
        at.inverse = inverse_sum + row_offset(i);
        for (int k = 0; k < width; ++k) {
            at.above[k] = x + band_place[i * width + k] * m * lanes;
            at.value[k] = band_value[i * width + k];
        }
    };
    const auto entry_below_lowest = [&](const Row& at, int j) {
        double sum[lanes];
        for (int l = 0; l < lanes; ++l)
            sum[l] = at.row[j * lanes + l];
        for (int k = 0; k < width; ++k)
            for (int l = 0; l < lanes; ++l)
                sum[l] -= at.value[k] * at.above[k][j * lanes + l];
        const int* place_j = band_place + j * width;
        const double* value_j = band_value + j * width;
        for (int k = 0; k < width; ++k)
            for (int l = 0; l < lanes; ++l)
                sum[l] -= value_j[k] * at.row[place_j[k] * lanes + l];
        const double inverse = at.inverse[j];
        for (int l = 0; l < lanes; ++l)
            at.row[j * lanes + l] = sum[l] * inverse;
    };

    for (int i0 = first; i0 < n; i0 += group) {
        const int rows = std::min(group, n - i0);
        const int last_step = i0 + 2 * (rows - 1);
        // The steps lo..hi in which every row's entry lies at or before its
        // lowest place.
        int lo = last_step + 1;
        int hi = last_step;
        if (width >= 0 && rows == group) {
            int end = last_step;
            for (int r = 0; r < group; ++r)
                end = std::min(end, lowest_[i0 + r] + r);
            if (end >= group - 1) {
                lo = group - 1;
                hi = end;
            }
        }
        for (int s = 0; s < lo; ++s)
            any_step(i0, rows, s);
        if (lo <= hi) {
            Row at[group];
            for (int r = 0; r < group; ++r)
                set_up(at[r], i0 + r);
            for (int s = lo; s <= hi; ++s) {
                entry_below_lowest(at[0], s);
                entry_below_lowest(at[1], s - 1);
                entry_below_lowest(at[2], s - 2);
                entry_below_lowest(at[3], s - 3);
            }
        }
        if (lo > hi) {
            for (int s = hi + 1; s <= last_step; ++s)
                any_step(i0, rows, s);
            continue;
        }
        // What is left of each row, row after row: an entry then reads only
        // entries of rows finished and earlier entries of its own row.
        for (int r = 0; r < group; ++r) {
            const int i = i0 + r;
            Row own;
            set_up(own, i);
            int j = hi - r + 1;
            for (; j <= lowest_[i]; ++j)
                entry_below_lowest(own, j);
            for (; j <= i; ++j)
                any_entry(i, j);
        }
    }
}

// The right side u_f e_k' + e_k u_f' (f the a-th feedback species, k a
// place) is zero outside row and column k and the rows of u_f. An entry
// reads only entries of earlier pairs of places, whose larger place is at
// most its own, so the solution is zero in every row of places before the
// least of max(k, r) over the places r of u_f.
int FeedbackLyapunov::first_place(int a, int k) const
{
    int first = n_;
    for (int e = feedback_start_[a]; e < feedback_start_[a + 1]; ++e)
        first = std::min(first, std::max(k, feedback_place_[e]));
    return first;
}

void FeedbackLyapunov::subtract_feedback(const double* columns, double* c) const
{
    const int n = n_;
    const std::size_t m = static_cast<std::size_t>(stride_);
    for (std::size_t a = 0; a < feedback_.size(); ++a) {
        const double* x = columns + a * static_cast<std::size_t>(n);
        for (int e = feedback_start_[a]; e < feedback_start_[a + 1]; ++e) {
            const int r = feedback_place_[e];
            const double u = feedback_value_[e];
            // Entries (r, k) and (k, r) are one entry of the triangle, and
            // (r, r) takes both terms.
            for (int k = 0; k < r; ++k)
                c[r * m + k] -= u * x[k];
            for (int k = r; k < n; ++k)
                c[k * m + r] -= u * x[k];
            c[r * m + r] -= u * x[r];
        }
    }
}

}  // namespace tovi
