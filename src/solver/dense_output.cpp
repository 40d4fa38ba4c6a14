// Dense output: derivatives of the interpolating polynomial held in the
// Nordsieck history array.
//
// Column j + 1 of the history holds z_j = h^j/j! * y^(j)(tcur), so with
// s = (t - tcur)/h the polynomial is y(t) = sum_j z_j s^j and its k-th
// derivative is h^-k * sum_(j>=k) j!/(j-k)! * z_j * s^(j-k), evaluated here by
// Horner's rule from the highest column down.

#include "solver/solver.h"

namespace tovi {
namespace {

// j!/(j-k)! = (j-k+1)(j-k+2)...j, formed in int and then widened; with
// orders of at most 12 the largest product, 12!, fits.
double falling_factorial(int j, int k)
{
    int ic = 1;
    for (int jj = j - k + 1; jj <= j; ++jj)
        ic *= jj;
    return ic;
}

// x^m for an integer m by repeated squaring; a negative power is the
// reciprocal of the positive one.
double integer_power(double x, int m)
{
    unsigned int n = (m < 0) ? 0u - static_cast<unsigned int>(m) : static_cast<unsigned int>(m);
    double y = (n % 2 != 0) ? x : 1.0;
    while ((n >>= 1) != 0) {
        x = x * x;
        if (n % 2 != 0)
            y = y * x;
    }
    return (m < 0) ? 1.0 / y : y;
}

}  // namespace

int intdy(const SolverState& st, double t, int k, const double* yh, int nyh, double* dky)
{
    const ls0001_block& s0 = *st.ls;
    const int nq = s0.cur_order;
    const int l = s0.coef_len;
    const int n = s0.n_eq;

    if (k < 0 || k > nq) {
        solver_message(st, "intdy--  k (=i1) illegal", 30, 51, 1, 1, k, 0, 0, 0.0, 0.0);
        return -1;
    }

    // The polynomial is only trusted over the last step, from tcur back to
    // tcur - hu; the slack at the back end lets a t computed as tcur - hu in
    // the caller's arithmetic pass despite rounding.
    const double tp = s0.tcur - s0.hu * (1.0 + 100.0 * s0.unit_roundoff);
    if ((t - tp) * (t - s0.tcur) > 0.0) {
        solver_message(st, "intdy--  t (=r1) illegal", 30, 52, 1, 0, 0, 0, 1, t, 0.0);
        solver_message(st, "      t not in interval tcur - hu (= r1) to tcur (=r2)", 60, 52, 1,
                       0, 0, 0, 2, tp, s0.tcur);
        return -2;
    }

    // The history is scaled by the step size the step core last left it
    // with, h_last. That is h itself except after the driver has cut h for
    // tcrit and the call ended before the step that applies the cut: the
    // history is still at the old scale then, and so is this polynomial.
    const double h = s0.h_last;
    const double s = (t - s0.tcur) / h;

    const double* top = history_column(yh, nyh, l);
    double c = falling_factorial(nq, k);
    for (int i = 0; i < n; ++i)
        dky[i] = c * top[i];

    for (int j = nq - 1; j >= k; --j) {
        const double* col = history_column(yh, nyh, j + 1);
        c = falling_factorial(j, k);
        for (int i = 0; i < n; ++i)
            dky[i] = c * col[i] + s * dky[i];
    }

    if (k == 0)
        return 0;
    const double r = integer_power(h, -k);
    for (int i = 0; i < n; ++i)
        dky[i] = r * dky[i];
    return 0;
}

int intdy(double t, int k, const double* yh, int nyh, double* dky)
{
    return intdy(global_solver_state(), t, k, yh, nyh, dky);
}

}  // namespace tovi
