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
// The triangle is held packed in the order of the places, row after row
// (place i's row holds its entries with places 0..i), so that an entry's
// sums read the row above and its own row, both contiguous, and each entry
// is stored once. The columns of the capacitance system are solved four at
// a time, interleaved, so that four independent substitutions fill the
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
    // the number of feedback species.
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
    std::vector<int> position_;  // species -> its place in the order
    std::vector<int> species_;   // place -> species
    std::vector<int> feedback_;  // the feedback species, in order
    int pattern_nonzeros_ = 0;   // off-diagonal non-zeros of J

    // The rows of T below the diagonal by place, as (place, value); the
    // diagonal by place.
    std::vector<int> row_start_;
    std::vector<int> row_place_;
    std::vector<double> row_value_;
    std::vector<double> diagonal_;
    // 1 / (T_ii + T_jj) for the places j <= i, packed by places.
    std::vector<double> inverse_sum_;
    // u_f of each feedback species, as (place, value).
    std::vector<int> feedback_start_;
    std::vector<int> feedback_place_;
    std::vector<double> feedback_value_;
    // The entry of the caller's packed layout for each entry of the packed
    // triangle by places.
    std::vector<int> caller_index_;

    std::vector<double> capacitance_;  // p n x p n, factored
    std::vector<int> pivots_;
    std::vector<double> right_;     // packed by places: a copy of C
    std::vector<double> solution_;  // packed by places: the solve's work
    std::vector<double> lanes_;     // four packed triangles, interleaved
    std::vector<double> columns_;   // p n: the x_f, by place
    std::vector<double> product_;   // n x n: A X of the trial solve
    // The order's scratch: degrees among the species not yet placed.
    std::vector<int> in_degree_;
    std::vector<int> out_degree_;
    std::vector<char> placed_;
    std::vector<int> back_;

    // Solves T X + X T' = C on `lanes` triangles packed by places and
    // interleaved (entry e of lane l at e lanes + l), each overwritten with
    // its solution; rows of places before first are zero and stay so.
    template <int lanes>
    void solve_triangular(double* c, int first) const;
    // The whole solve on a triangle packed by places.
    void solve_by_places(double* c);
    // The first row of places of the solution for the right side of x_f =
    // e_k, f the a-th feedback species, k a place, in the capacitance system.
    int first_place(int a, int k) const;
    // c -= sum over f of (u_f x_f' + x_f u_f'), x_f from columns, c packed
    // by places.
    void subtract_feedback(const double* columns, double* c) const;
    // The largest entry of A X + X A' - C for a symmetric C of entries
    // between 1 and 2, relative to what rounding would leave.
    double trial_residual();
};

}  // namespace tovi
