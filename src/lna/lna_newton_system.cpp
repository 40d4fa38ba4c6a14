// The Newton system of stacked LNA states (see lna_newton_system.h).

#include "lna/lna_newton_system.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "lna/lna.h"

namespace tovi {

namespace {

// The running maximum of the norms: a term that is not a number fails the
// comparison and is passed over.
void take_larger(double term, double& largest)
{
    if (term > largest)
        largest = term;
}

}  // namespace

double lna_jacobian_norm(int n, const double* j, const double* d_v, const double* d_m,
                         const double* w)
{
    const std::ptrdiff_t nn = n;
    const int nv = n * (n + 1) / 2;
    const int m0 = lna_mean_index(lna_neq(n), n);
    const double* w_v = w + n;
    const double* w_m = w + m0;
    const auto jac = [&](int r, int c) { return j[r + c * nn]; };
    const auto weight_v = [&](int a, int b) {
        return a <= b ? w_v[lna_cov_index(n, a, b) - n] : w_v[lna_cov_index(n, b, a) - n];
    };
    double largest = 0.0;

    // The blocks are sparse: a zero term adds nothing to a sum of absolute
    // values (and is never one that is not a number), so only non-zeros are
    // divided, which is where the time of this norm goes.
    const auto add = [](double& sum, double value, double weight) {
        if (value != 0.0)
            sum += std::fabs(value) / weight;
    };

    // phi' by phi, and m' by phi and by m.
    for (int r = 0; r < n; ++r) {
        double phi_sum = 0.0;
        double m_sum = 0.0;
        for (int c = 0; c < n; ++c) {
            add(phi_sum, jac(r, c), w[c]);
            add(m_sum, d_m[r + c * nn], w[c]);
            add(m_sum, jac(r, c), w_m[c]);
        }
        take_larger(phi_sum * w[r], largest);
        take_larger(m_sum * w_m[r], largest);
    }

    // The columns of the non-zeros of each row of J, so that the n(n+1)/2
    // rows of V' visit only those: the work of this thread, kept from call
    // to call.
    thread_local std::vector<int> row_start;
    thread_local std::vector<int> row_column;
    row_start.clear();
    row_column.clear();
    for (int r = 0; r < n; ++r) {
        row_start.push_back(static_cast<int>(row_column.size()));
        for (int c = 0; c < n; ++c)
            if (jac(r, c) != 0.0)
                row_column.push_back(c);
    }
    row_start.push_back(static_cast<int>(row_column.size()));
    // The sums of V' by phi, column after column of d_v: each row's terms
    // are added in the order of the columns as a row by row pass would add
    // them, and d_v is read where it lies.
    thread_local std::vector<double> coupling_sum;
    coupling_sum.assign(static_cast<std::size_t>(nv), 0.0);
    double* const sums = coupling_sum.data();
    for (int c = 0; c < n; ++c) {
        const double* column = d_v + static_cast<std::ptrdiff_t>(c) * nv;
        for (int row = 0; row < nv; ++row)
            add(sums[row], column[row], w[c]);
    }

    // V' by phi, and by V through the Lyapunov operator on the triangle:
    // V'(k, l) depends on the entries (l, p) through J(k, p) and on (k, p)
    // through J(l, p); the entry (k, l) itself, for k < l, gets J(k, k) +
    // J(l, l) from both, and a diagonal row (k, k) gets 2 J(k, p) at every
    // entry (k, p).
    for (int k = 0; k < n; ++k) {
        for (int l = k; l < n; ++l) {
            const int row = lna_cov_index(n, k, l) - n;
            double sum = sums[row];
            if (k == l) {
                for (int e = row_start[k]; e < row_start[k + 1]; ++e)
                    add(sum, 2.0 * jac(k, row_column[e]), weight_v(k, row_column[e]));
            } else {
                for (int e = row_start[k]; e < row_start[k + 1]; ++e)
                    if (row_column[e] != k)
                        add(sum, jac(k, row_column[e]), weight_v(l, row_column[e]));
                for (int e = row_start[l]; e < row_start[l + 1]; ++e)
                    if (row_column[e] != l)
                        add(sum, jac(l, row_column[e]), weight_v(k, row_column[e]));
                add(sum, jac(k, k) + jac(l, l), weight_v(k, l));
            }
            take_larger(sum * w_v[row], largest);
        }
    }
    return largest;
}

void LnaStackNewton::configure(lna_jacobian_fn jacobian, int n, int blocks, double* par)
{
    if (n != n_) {
        newton_.clear();
        const std::size_t nn = static_cast<std::size_t>(n);
        j_.assign(nn * nn, 0.0);
        d_v_.assign(nn * (nn + 1) / 2 * nn, 0.0);
        d_m_.assign(nn * nn, 0.0);
        couplings_zero_ = true;
    }
    while (static_cast<int>(newton_.size()) < blocks)
        newton_.push_back(std::make_unique<LnaNewton>(n));
    jacobian_ = jacobian;
    par_ = par;
    n_ = n;
    neq_ = lna_neq(n);
    blocks_ = blocks;
    jacobian_calls_ = 0;
}

bool LnaStackNewton::factor(double t, double* y, double gamma, const double* ewt,
                            double* jacobian_norm)
{
    double largest = 0.0;
    for (int b = 0; b < blocks_; ++b) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(b) * neq_;
        // The model writes the non-zeros of its blocks into zeroed storage.
        // The coupling blocks hold n^3 / 2 entries, few of them non-zero:
        // after a factor only those are cleared, unless a call left the
        // storage in a state the last factor has not seen.
        std::fill(j_.begin(), j_.end(), 0.0);
        if (!couplings_zero_) {
            std::fill(d_v_.begin(), d_v_.end(), 0.0);
            std::fill(d_m_.begin(), d_m_.end(), 0.0);
        }
        couplings_zero_ = false;
        // Copies, so that the model cannot move the solver's t or size.
        int neq = neq_;
        double t_copy = t;
        jacobian_(&neq, &t_copy, y + offset, par_, j_.data(), d_v_.data(), d_m_.data());
        jacobian_calls_ += 1;
        // The stack's Jacobian is block diagonal: its rows are those of the
        // blocks, and so is the largest of their weighted sums.
        take_larger(lna_jacobian_norm(n_, j_.data(), d_v_.data(), d_m_.data(), ewt + offset),
                    largest);
        const bool factored = newton_[b]->factor(gamma, j_.data(), d_v_.data(), d_m_.data());
        newton_[b]->clear_couplings(d_v_.data(), d_m_.data());
        couplings_zero_ = true;
        if (!factored) {
            *jacobian_norm = largest;
            return false;
        }
    }
    *jacobian_norm = largest;
    return true;
}

void LnaStackNewton::solve(double* x)
{
    for (int b = 0; b < blocks_; ++b)
        newton_[b]->solve(x + static_cast<std::ptrdiff_t>(b) * neq_);
}

}  // namespace tovi
