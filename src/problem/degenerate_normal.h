// The normal log-density of an observation under an LNA prediction whose
// covariance may be degenerate: what the counts likelihood and the
// observation filter both score with, so that they agree on which
// directions of a prediction carry no variance and on what an observation
// along such a direction means.
//
// The predicted covariance F of the r observed values is factorised by a
// Cholesky factorisation with symmetric pivoting, on the largest remaining
// diagonal that is not zero by the rank rule below, until none is left. The
// values taken are scored; each one left is, under the prediction, a fixed
// linear function of those, so its observation either agrees with that
// function (and leaves the density) or contradicts it (and has probability
// zero: the log-density is -Inf).
//
// Matrices are column-major (element (i, j) of an r x r matrix f is
// f[i + r j]); F is symmetric, so a row-major copy serves as well.
#pragma once

#include <vector>

namespace tovi {

// The rank rule. Each observed value i has a scale s_i = sum_cd |P_ic|
// |Sigma_cd| |P_id| (plus its noise variance): its predicted variance, with
// every term taken positive, so that a variance that cancels to nothing (a
// conserved total) keeps the scale of the terms it cancels from, and with
// it the size of their rounding and of their solver error.
//
// A pivot counts as zero when it is at most degenerate_pivot times max(1,
// s_i). The covariance comes back from the solver and from earlier updates
// with rounding of about n^2 eps of its scale left in a direction that is
// exactly degenerate (an absorbing species, a conserved total); 1e-10 lies
// four orders above that. The floor of 1 (in squared units of the
// observation) covers a prediction whose every variance is such rounding:
// observed values are counts or combinations of counts, and a variance
// below 1e-10 of them (a standard deviation of 1e-5 molecules) carries
// nothing.
constexpr double degenerate_pivot = 1e-10;

// Relative tolerance within which an observation agrees with a
// zero-variance prediction, on top of the spread a variance at the zero
// threshold could hide: |residual| <= consistent_residual * (1 + |y| +
// |yhat|) + sqrt(zero threshold). A prediction along a direction whose
// derivative is structurally zero is exact to rounding (1e-15 relative);
// counts are whole numbers, so a contradiction is at least one count off.
// The square root of eps separates the two by seven orders either way for
// counts up to 1e7.
constexpr double consistent_residual = 1.4901161193847656e-08;

// The solver controls its error per step, and over the steps of an
// interval the error of a variance can grow past the per-step resolution;
// a negative pivot is taken for a covariance that is not positive
// semi-definite only beyond this many resolutions.
constexpr double indefinite_margin = 100.0;

// What the solver's tolerances leave unresolved of a predicted variance.
// The LNA covariance V is integrated with rtol and atol, so each entry is
// known to about rtol |V_cd| + atol; on the count scale Omega V that is
// rtol |Sigma_cd| + Omega atol, and a value sum_c P_ic X_c is known to
// about rtol s_i + w_i^2 Omega atol, w_i = sum_c |P_ic|. Exact moments have
// a zero resolution.
struct VarianceResolution {
    double relative = 0.0;  // rtol
    double absolute = 0.0;  // counts squared: Omega atol (atol for counts)
};

// The two thresholds on the pivot of a value of scale s and width w: a
// pivot at or below zero_pivot is zero, and one below indefinite_pivot
// (negative) shows a covariance that is not positive semi-definite.
struct RankRule {
    double zero_pivot;
    double indefinite_pivot;
};
RankRule rank_rule(double scale, double width, const VarianceResolution& resolution);

// What a scoring found.
enum class ScoreStatus {
    scored,        // a log-density (0 when every direction is degenerate)
    contradicted,  // an observation contradicts a zero-variance direction
    indefinite,    // the covariance is not positive semi-definite
    singular       // score_full_rank(): a pivot is zero to rounding
};

// An r-value observation under its prediction, in the order the pivoting
// leaves it: the caller fills f (r x r), v (innovations y - yhat),
// observed (y), and the scale and width of each value (see rank_rule()) in
// its own order, and after score() order[i] says which of its values is at
// position i.
class DegenerateNormal {
public:
    explicit DegenerateNormal(int capacity);

    // Makes room for r values (at most the capacity) and resets order.
    void start(int r);

    double* f() { return f_.data(); }
    double* v() { return v_.data(); }
    double* observed() { return observed_.data(); }
    double* scale() { return scale_.data(); }
    double* width() { return width_.data(); }

    // Factorises F in place by the rank rule and scores v. Returns the
    // log-density of the scored part, -Inf when contradicted, NaN when
    // indefinite; status(), rank() and the fields below say which.
    double score(const VarianceResolution& resolution);

    // The same factorisation with F required to have full rank: pivots of
    // either sign are taken (F = L S L', S the signs), and a pivot counts as
    // zero only within the rounding of the elimination (a few r eps of its
    // diagonal entry). Returns -0.5 (r log(2 pi) + log det F + v' F^-1 v),
    // or NaN where F is singular to rounding (status() singular) or det F
    // is below zero (indefinite); culprit() and culprit_pivot() name the
    // pivot. What the native likelihood contracts score with: a
    // covariance that is not positive definite but has a positive
    // determinant keeps its value there, as the contracts specify.
    double score_full_rank();

    ScoreStatus status() const { return status_; }
    int rank() const { return rank_; }
    int size() const { return r_; }
    const int* order() const { return order_.data(); }
    // The lower Cholesky factor of the scored part (its first rank
    // columns) and the multipliers of the rest, as f() after score().
    const double* factor() const { return f_.data(); }
    // L^-1 v over the scored part.
    const double* whitened() const { return w_.data(); }

    // After a contradiction: the caller's index of the contradicted value,
    // its observation and its prediction given the scored values. After an
    // indefinite factorisation: the caller's index of the value with the
    // most negative pivot, that pivot and the thresholds it was held
    // against.
    int culprit() const { return culprit_; }
    double culprit_observed() const { return culprit_observed_; }
    double culprit_predicted() const { return culprit_predicted_; }
    double culprit_pivot() const { return culprit_pivot_; }
    const RankRule& culprit_rule() const { return culprit_rule_; }

private:
    void swap(int k, int l);
    void factorise(bool signed_pivots);
    void fail(ScoreStatus status, int position);
    // -0.5 (rank log(2 pi) + log det + w' S w), w = L^-1 v, over the scored
    // part, leaving w in w_.
    double scored_log_density();

    int r_ = 0;
    std::vector<double> f_;
    std::vector<double> v_;
    std::vector<double> observed_;
    std::vector<double> scale_;
    std::vector<double> width_;
    std::vector<double> w_;
    std::vector<double> sign_;  // of each pivot taken: +1, or -1 (signed pivots only)
    std::vector<RankRule> rule_;
    std::vector<int> order_;
    ScoreStatus status_ = ScoreStatus::scored;
    int rank_ = 0;
    int culprit_ = -1;
    double culprit_observed_ = 0.0;
    double culprit_predicted_ = 0.0;
    double culprit_pivot_ = 0.0;
    RankRule culprit_rule_{0.0, 0.0};
};

}  // namespace tovi
