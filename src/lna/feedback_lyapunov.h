// The Lyapunov equation of a sparse, nearly triangular matrix.
//
// The LNA Newton solve needs X from
//
//   A X + X A' = C,    A = I/2 - gamma J,    C and X symmetric n x n.
//
// The J of a reaction network is sparse: a species' rate of change reads
// the few species its reactions involve. Mostly the influences run one
// way (a cascade, a chain of conversions), and the few that run back make
// the cycles. Ordering the species so that influence runs from earlier to
// later species makes A lower triangular except for the entries of a few
// feedback columns. With T the lower triangle of the ordered A and u_f the
// entries of feedback column f above the diagonal,
//
//   T X + X T' + sum over f of (u_f x_f' + x_f u_f') = C,   x_f = X e_f.
//
// T X + X T' = R is solved entry by entry in the order of the species, each
// entry reading only the non-zeros of two rows of T: O(n * nnz) work, with
// no Schur form and no dense products. The columns x_f are the unknowns of
// a capacitance system of p n equations (p feedback columns), formed and
// factored once per A; each solve is then two triangular solves and one
// small dense solve, instead of the O(n^3) transforms of the Schur method.
//
// The work matrices are held by places with a row and a column of zeros
// beyond the last place, and the rows of T are padded to one width with
// entries that read them, so that the solve's inner loops have a fixed
// length (the width of a chain is one) and are unrolled for the widths
// networks have. The columns of the capacitance system are solved four at a
// time, interleaved, so that four independent substitutions fill the
// floating-point pipeline that one would leave waiting on its own results.
//
// It pays while p is small; cost() says what it would take, so that the
// caller can take the Schur method where it is cheaper.
#pragma once

#include <vector>

namespace tovi {

class FeedbackLyapunov {
public:
    explicit FeedbackLyapunov(int n);

    // Orders the species by the pattern of J (n x n, by columns): a source
    // (no influence from the species not yet placed) goes first, a sink
    // last before the feedback species; when every species left is on or
    // after a cycle, the one with the most influences in times out (among
    // those left) becomes a feedback species, placed at the end. Returns
    // the number of feedback species. The order depends on the pattern
    // only, so a J of the last pattern keeps the last order.
    int order(const double* j);

    // Estimated floating-point operations of factor and of one solve with
    // the last order.
    double factor_cost() const;
    double solve_cost() const;

    // Takes A = I/2 - gamma J in the last order and factors the capacitance
    // system. singular: two diagonal entries of T sum to exactly zero, or
    // the capacitance matrix has a zero pivot. unstable: a trial solve
    // leaves a residual far above rounding. Where T is far from diagonally
    // dominant (a strong influence on a slowly changing species), the
    // triangular solutions of the capacitance system grow by the products of
    // the ratios along each path, and subtracting them loses every digit;
    // the Schur method has no such growth. solve may be called after ready
    // only.
    enum class Factored {
        ready,
        singular,
        unstable
    };
    Factored factor(double gamma, const double* j);

    // Overwrites the symmetric n x n matrix c, packed as its upper triangle
    // row after row in the order of the species (entry (a, b), a <= b, at
    // a n - a (a - 1) / 2 + b - a: the layout of the covariance in the LNA
    // state), with the solution X in the same layout.
    void solve(double* c);

private:
    int n_;
    int stride_;                 // n + 1: a row of a work matrix, with its column of zeros
    std::vector<int> position_;  // species -> its place in the order
    std::vector<int> species_;   // place -> species
    std::vector<int> feedback_;  // the feedback species, in order
    int pattern_nonzeros_ = 0;   // off-diagonal non-zeros of J
    std::vector<char> pattern_;  // J != 0 at the last order, by columns
    bool has_order_ = false;     // pattern_ and the order are those of a J

    // The rows of T below the diagonal by place, width_ entries each: row
    // i's k-th at i width_ + k, as (place, value), its non-zeros in the
    // order of the species and then (n, 0) up to the width. The diagonal by
    // place.
    int width_ = 0;
    std::vector<int> band_place_;
    std::vector<double> band_value_;
    std::vector<int> lowest_;
    std::vector<double> diagonal_;
    // 1 / (T_ii + T_jj) for the places j <= i, row i from i (i + 1) / 2.
    std::vector<double> inverse_sum_;
    // u_f of each feedback species, as (place, value).
    std::vector<int> feedback_start_;
    std::vector<int> feedback_place_;
    std::vector<double> feedback_value_;
    // The entry of the caller's packed layout for each entry (i, j), j <= i
    // in places, row after row.
    std::vector<int> caller_index_;

    std::vector<double> capacitance_;  // p n x p n, factored
    std::vector<int> pivots_;
    // Work matrices by places, (n + 1) x (n + 1), entry (i, j) at
    // i (n + 1) + j: the symmetric matrix by its lower triangle (j <= i),
    // what lies above it unused; row and column n stay zero.
    std::vector<double> solution_;  // the solve's work
    std::vector<double> right_;     // a copy of C by places
    std::vector<double> lanes_;     // four, interleaved: entry e of lane l at 4 e + l
    std::vector<double> columns_;   // p n: the x_f, by place
    std::vector<double> product_;   // n x n by rows: A X of the trial solve
    // The trial solve's right side, entry (a, b), b <= a, from a (a + 1) / 2:
    // formed once, as its entries take an integer division each.
    std::vector<double> trial_right_;
    // The order's scratch: degrees among the species not yet placed.
    std::vector<int> in_degree_;
    std::vector<int> out_degree_;
    std::vector<char> placed_;
    std::vector<int> back_;

    // Solves T X + X T' = C on `lanes` work matrices interleaved, each
    // overwritten with its solution; rows of places before first are zero
    // and stay so.
    template <int lanes>
    void solve_triangular(double* x, int first) const;
    // The substitution for rows of T of `width` entries (or width_ where
    // width is negative); lowest_[i] is the lowest place of row i's
    // non-zeros (i if it has none).
    template <int lanes, int width>
    void solve_band(double* x, int first) const;
    // The whole solve by places on solution_, whose lower triangle load
    // fills with C: load(x) writes entry (i, j), j <= i, at x[i (n + 1) + j].
    // The solution is left in the lower triangle.
    template <class Load>
    void solve_by_places(const Load& load);
    // The first row of places of the solution for the right side of x_f =
    // e_k, f the a-th feedback species, k a place, in the capacitance system.
    int first_place(int a, int k) const;
    // c -= sum over f of (u_f x_f' + x_f u_f') on the lower triangle of the
    // work matrix c, x_f from columns.
    void subtract_feedback(const double* columns, double* c) const;
    // The largest entry of A X + X A' - C for a symmetric C of entries
    // between 1 and 2, relative to what rounding would leave.
    double trial_residual();
};

}  // namespace tovi
