// Error weights and the weighted max norms every test of the solver is stated
// in.
//
// The weights handed to the norms are the reciprocals 1/weight_i, so a norm
// below 1 means "within tolerance". A derivative function may return NaN; a
// NaN term must not poison the maximum, so every running maximum is updated
// only when "term > max" holds, which is false for NaN. The norms therefore
// always return a number (possibly infinite), never NaN.

#include <cmath>
#include <cstddef>

#include "solver/pairs.h"
#include "solver/solver.h"

namespace tovi {

void ewset(int n, int itol, const double* rtol, const double* atol, const double* ycur,
           double* ewt)
{
    // itol 1..4 (validated by the driver): rtol is a vector from 3 on, atol
    // a vector for the even kinds. A stride of 0 reads the single value.
    const int rstride = (itol >= 3) ? 1 : 0;
    const int astride = (itol % 2 == 0) ? 1 : 0;
    if (itol == 1) {
        // Scalar tolerances, the common case, two a pass for the compiler
        // to pair.
        const double r = *rtol;
        const double a = *atol;
        int i = 0;
        for (; i + 2 <= n; i += 2) {
            ewt[i] = r * std::fabs(ycur[i]) + a;
            ewt[i + 1] = r * std::fabs(ycur[i + 1]) + a;
        }
        if (i < n)
            ewt[i] = r * std::fabs(ycur[i]) + a;
        return;
    }
    for (int i = 0; i < n; ++i)
        ewt[i] = rtol[i * rstride] * std::fabs(ycur[i]) + atol[i * astride];
}

double vmnorm(int n, const double* v, const double* w)
{
    // Four running maxima, two in each of two pairs, so that the
    // comparisons do not wait on one another. A maximum does not depend on
    // the order of its terms, so this is the value of one running maximum.
    Pair vm0 = broadcast(0.0);
    Pair vm1 = broadcast(0.0);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        vm0 = keep_larger(abs_pair(load_pair(v + i)) * load_pair(w + i), vm0);
        vm1 = keep_larger(abs_pair(load_pair(v + i + 2)) * load_pair(w + i + 2), vm1);
    }
    if (i + 2 <= n) {
        vm0 = keep_larger(abs_pair(load_pair(v + i)) * load_pair(w + i), vm0);
        i += 2;
    }
    vm0 = keep_larger(vm1, vm0);
    double vm = vm0[1] > vm0[0] ? vm0[1] : vm0[0];
    if (i < n) {
        const double term = std::fabs(v[i]) * w[i];
        vm = term > vm ? term : vm;
    }
    return vm;
}

double fnorm(int n, const double* a, const double* w)
{
    // The row sums are what is compared, each summed over the columns in
    // order; rows i and i + 1 lie side by side in the column-major storage,
    // so two rows are summed at once.
    double an = 0.0;
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        Pair sum = broadcast(0.0);
        for (int j = 0; j < n; ++j)
            sum += abs_pair(load_pair(a + i + static_cast<std::ptrdiff_t>(j) * n)) /
                   broadcast(w[j]);
        const Pair term = sum * load_pair(w + i);
        if (term[0] > an)
            an = term[0];
        if (term[1] > an)
            an = term[1];
    }
    if (i < n) {
        const double* row = a + i;
        double sum = 0.0;
        for (int j = 0; j < n; ++j)
            sum += std::fabs(row[static_cast<std::ptrdiff_t>(j) * n]) / w[j];
        const double term = sum * w[i];
        if (term > an)
            an = term;
    }
    return an;
}

double bnorm(int n, const double* a, int ld, int ml, int mu, const double* w)
{
    // Element (i, j) of the matrix is at band row i - j + mu + 1 of column j;
    // with 0-based i and j that is a[j*ld + (i - j + mu)].
    double an = 0.0;
    for (int i = 0; i < n; ++i) {
        const int jlo = (i - ml > 0) ? i - ml : 0;
        const int jhi = (i + mu < n - 1) ? i + mu : n - 1;
        double sum = 0.0;
        for (int j = jlo; j <= jhi; ++j)
            sum += std::fabs(a[j * ld + (i - j + mu)]) / w[j];
        const double term = sum * w[i];
        if (term > an)
            an = term;
    }
    return an;
}

}  // namespace tovi
