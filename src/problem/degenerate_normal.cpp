// The normal log-density under a possibly degenerate prediction
// (degenerate_normal.h).

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "problem/degenerate_normal.h"

namespace tovi {

namespace {

constexpr double log_two_pi = 1.8378770664093453;

// Rounding of the elimination, in units of eps times the dimension.
constexpr double full_rank_rounding = 2.0 * std::numeric_limits<double>::epsilon();

inline std::size_t at(int i, int j, int rows)
{
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(rows) * j;
}

}  // namespace

RankRule rank_rule(double scale, double width, const VarianceResolution& resolution)
{
    const double rounding = degenerate_pivot * std::max(scale, 1.0);
    const double solver =
        resolution.relative * std::max(scale, 0.0) + resolution.absolute * width * width;
    return RankRule{std::max(rounding, solver), -std::max(rounding, indefinite_margin * solver)};
}

DegenerateNormal::DegenerateNormal(int capacity)
    : f_(static_cast<std::size_t>(capacity) * capacity),
      v_(static_cast<std::size_t>(capacity)),
      observed_(static_cast<std::size_t>(capacity)),
      scale_(static_cast<std::size_t>(capacity)),
      width_(static_cast<std::size_t>(capacity)),
      w_(static_cast<std::size_t>(capacity)),
      sign_(static_cast<std::size_t>(capacity)),
      rule_(static_cast<std::size_t>(capacity)),
      order_(static_cast<std::size_t>(capacity))
{
}

void DegenerateNormal::start(int r)
{
    r_ = r;
    for (int i = 0; i < r; ++i)
        order_[i] = i;
}

void DegenerateNormal::swap(int k, int l)
{
    if (k == l)
        return;
    const int r = r_;
    for (int j = 0; j < r; ++j)
        std::swap(f_[at(k, j, r)], f_[at(l, j, r)]);
    for (int i = 0; i < r; ++i)
        std::swap(f_[at(i, k, r)], f_[at(i, l, r)]);
    std::swap(v_[k], v_[l]);
    std::swap(observed_[k], observed_[l]);
    std::swap(rule_[k], rule_[l]);
    std::swap(order_[k], order_[l]);
}

// Pivoted Cholesky of f in place: on return its first rank_ columns hold L
// (lower part) and the rest is the Schur complement, whose pivots are zero
// by the rank rule unless the covariance is indefinite. With signed_pivots
// a negative pivot is taken too, on its size, and its sign kept in sign_:
// F = L S L' with S = diag(sign_), the root-free (LDL') form of the same
// elimination. Without, every sign is +1 and the arithmetic is that of the
// plain factorisation.
void DegenerateNormal::factorise(bool signed_pivots)
{
    const int r = r_;
    rank_ = 0;
    for (int k = 0; k < r; ++k) {
        int pivot = -1;
        double largest = 0.0;
        for (int i = k; i < r; ++i) {
            const double d = f_[at(i, i, r)];
            const double size = signed_pivots ? std::fabs(d) : d;
            if (size > rule_[i].zero_pivot && (pivot < 0 || size > largest)) {
                pivot = i;
                largest = size;
            }
        }
        if (pivot < 0)
            break;
        swap(k, pivot);
        const double d = f_[at(k, k, r)];
        sign_[k] = d < 0.0 ? -1.0 : 1.0;
        const double root = std::sqrt(signed_pivots ? std::fabs(d) : d);
        f_[at(k, k, r)] = root;
        for (int i = k + 1; i < r; ++i)
            f_[at(i, k, r)] /= root;
        for (int j = k + 1; j < r; ++j)
            for (int i = j; i < r; ++i) {
                f_[at(i, j, r)] -= sign_[k] * f_[at(i, k, r)] * f_[at(j, k, r)];
                f_[at(j, i, r)] = f_[at(i, j, r)];
            }
        rank_ = k + 1;
    }
}

void DegenerateNormal::fail(ScoreStatus status, int position)
{
    status_ = status;
    culprit_ = order_[position];
    culprit_rule_ = rule_[position];
}

double DegenerateNormal::score(const VarianceResolution& resolution)
{
    const int r = r_;
    status_ = ScoreStatus::scored;
    culprit_ = -1;
    for (int i = 0; i < r; ++i)
        rule_[i] = rank_rule(scale_[i], width_[i], resolution);
    factorise(false);

    // A pivot left far below zero is a covariance that is not positive
    // semi-definite; the most negative one is reported.
    for (int i = rank_; i < r; ++i) {
        const double pivot = f_[at(i, i, r)];
        if (pivot < rule_[i].indefinite_pivot &&
            (status_ != ScoreStatus::indefinite || pivot < culprit_pivot_)) {
            fail(ScoreStatus::indefinite, i);
            culprit_pivot_ = pivot;
        }
    }
    if (status_ == ScoreStatus::indefinite)
        return std::numeric_limits<double>::quiet_NaN();

    const double scored = scored_log_density();

    // The degenerate part: the observation less what the scored values make
    // of it must vanish. The slack of sqrt(zero threshold) is one standard
    // deviation of the largest variance that could hide below it.
    for (int i = rank_; i < r; ++i) {
        double residual = v_[i];
        for (int l = 0; l < rank_; ++l)
            residual -= f_[at(i, l, r)] * w_[l];
        const double observed = observed_[i];
        const double predicted = observed - residual;
        const double slack = consistent_residual * (1.0 + std::fabs(observed) +
                                                    std::fabs(predicted)) +
                             std::sqrt(rule_[i].zero_pivot);
        if (!(std::fabs(residual) <= slack)) {
            fail(ScoreStatus::contradicted, i);
            culprit_observed_ = observed;
            culprit_predicted_ = predicted;
            return -std::numeric_limits<double>::infinity();
        }
    }
    return scored;
}

double DegenerateNormal::scored_log_density()
{
    const int r = r_;
    double log_det = 0.0;
    double quadratic = 0.0;
    for (int i = 0; i < rank_; ++i) {
        double s = v_[i];
        for (int l = 0; l < i; ++l)
            s -= f_[at(i, l, r)] * w_[l];
        w_[i] = s / f_[at(i, i, r)];
        log_det += 2.0 * std::log(f_[at(i, i, r)]);
        quadratic += sign_[i] * w_[i] * w_[i];
    }
    return -0.5 * (rank_ * log_two_pi + log_det + quadratic);
}

double DegenerateNormal::score_full_rank()
{
    const int r = r_;
    status_ = ScoreStatus::scored;
    culprit_ = -1;
    // A pivot counts as zero up to the rounding the elimination leaves in a
    // direction that is exactly singular, about r eps of its diagonal entry
    // ([2 2; 2 2] leaves 4e-16 where the exact pivot is 0); any larger one,
    // of either sign, is taken.
    for (int i = 0; i < r; ++i)
        rule_[i] = RankRule{full_rank_rounding * r * std::fabs(f_[at(i, i, r)]), 0.0};
    factorise(true);
    if (rank_ < r) {
        fail(ScoreStatus::singular, rank_);
        culprit_pivot_ = f_[at(rank_, rank_, r)];
        return std::numeric_limits<double>::quiet_NaN();
    }
    // det F = prod sign_i root_i^2: below zero for an odd count of negative
    // pivots, and then the logarithm of the determinant is not a number.
    int negative = 0;
    int first_negative = -1;
    for (int i = 0; i < r; ++i) {
        if (sign_[i] < 0.0) {
            ++negative;
            if (first_negative < 0)
                first_negative = i;
        }
    }
    if (negative % 2 == 1) {
        fail(ScoreStatus::indefinite, first_negative);
        culprit_pivot_ = -f_[at(first_negative, first_negative, r)];
        return std::numeric_limits<double>::quiet_NaN();
    }
    return scored_log_density();
}

}  // namespace tovi
