// Error weights and the weighted max norms every test of the solver is stated
// in.
//
// The weights handed to the norms are the reciprocals 1/weight_i, so a norm
// below 1 means "within tolerance". A derivative function may return NaN; a
// NaN term must not poison the maximum, so every running maximum is updated
// only when "term > max" holds, which is false for NaN. The norms therefore
// always return a number (possibly infinite), never NaN.

#include <cmath>

#include "solver.h"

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
    // Two running maxima, over the even and the odd positions, so that the
    // comparisons do not wait on one another. A maximum does not depend on
    // the order of its terms, so this is the value of one running maximum.
    double vm0 = 0.0;
    double vm1 = 0.0;
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const double term0 = std::fabs(v[i]) * w[i];
        const double term1 = std::fabs(v[i + 1]) * w[i + 1];
        vm0 = term0 > vm0 ? term0 : vm0;
        vm1 = term1 > vm1 ? term1 : vm1;
    }
    if (i < n) {
        const double term = std::fabs(v[i]) * w[i];
        vm0 = term > vm0 ? term : vm0;
    }
    return vm1 > vm0 ? vm1 : vm0;
}

double fnorm(int n, const double* a, const double* w)
{
    // Rows are walked across the column-major storage: the row sums are what
    // is compared, and the routine has no room to accumulate them by column.
    double an = 0.0;
    for (int i = 0; i < n; ++i) {
        const double* row = a + i;
        double sum = 0.0;
        for (int j = 0; j < n; ++j)
            sum += std::fabs(row[j * n]) / w[j];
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
