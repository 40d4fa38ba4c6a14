// The normal log-density under a possibly degenerate prediction
// (degenerate_normal.h).

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "degenerate_normal.h"

namespace tovi {

namespace {

constexpr double log_two_pi = 1.8378770664093453;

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
// by the rank rule unless the covariance is indefinite.
void DegenerateNormal::factorise()
{
    const int r = r_;
    rank_ = 0;
    for (int k = 0; k < r; ++k) {
        int pivot = -1;
        for (int i = k; i < r; ++i) {
            const double d = f_[at(i, i, r)];
            if (d > rule_[i].zero_pivot && (pivot < 0 || d > f_[at(pivot, pivot, r)]))
                pivot = i;
        }
        if (pivot < 0)
            break;
        swap(k, pivot);
        const double root = std::sqrt(f_[at(k, k, r)]);
        f_[at(k, k, r)] = root;
        for (int i = k + 1; i < r; ++i)
            f_[at(i, k, r)] /= root;
        for (int j = k + 1; j < r; ++j)
            for (int i = j; i < r; ++i) {
                f_[at(i, j, r)] -= f_[at(i, k, r)] * f_[at(j, k, r)];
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
    factorise();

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

    double log_det = 0.0;
    double quadratic = 0.0;
    for (int i = 0; i < rank_; ++i) {
        double s = v_[i];
        for (int l = 0; l < i; ++l)
            s -= f_[at(i, l, r)] * w_[l];
        w_[i] = s / f_[at(i, i, r)];
        log_det += 2.0 * std::log(f_[at(i, i, r)]);
        quadratic += w_[i] * w_[i];
    }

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
    return -0.5 * (rank_ * log_two_pi + log_det + quadratic);
}

}  // namespace tovi
