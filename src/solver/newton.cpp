// The Newton matrix of the stiff corrector, P = I - h*coef0*J, and the linear
// solve with its LU factors.
//
// Layout of the caller's work areas:
//   wm[0]       sqrt(unit_roundoff), the relative difference-quotient increment
//   wm[1]       unused
//   wm[2] ...   the matrix: n x n by columns, or band form with leading
//               dimension 2*ml + mu + 1 (ml rows of fill-in room on top, the
//               diagonal in row ml + mu + 1)
//   iwm[0..1]   ml, mu
//   iwm[20] ... the n pivot indices

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "solver/pairs.h"
#include "solver/solver.h"
#include "support/error.h"

namespace tovi {

namespace {

constexpr int matrix_offset = 2;
constexpr int pivot_offset = 20;

struct Band {
    int ml;
    int mu;
    int ld;  // rows of the stored band, fill-in room included
};

Band band_shape(const int* iwm)
{
    const int ml = iwm[0];
    const int mu = iwm[1];
    return {ml, mu, 2 * ml + mu + 1};
}

[[noreturn]] void not_newton(const char* routine, int iteration)
{
    throw Error(std::string(routine) + ": iteration kind " + std::to_string(iteration) +
                " has no Newton matrix");
}

void scale(double* a, int count, double factor)
{
    for (int k = 0; k < count; ++k) a[k] *= factor;
}

// The smallest increment, as a multiple of the weight, for the difference
// quotients: proportional to the size of f in the weighted norm, so that the
// increment is not lost in roundoff of f. A zero f (a steady state) gives no
// scale at all; the weight itself is used then.
double min_increment(const ls0001_block& s, int n, const double* fsave, const double* ewt)
{
    const double fnorm_w = vmnorm(n, fsave, ewt);
    const double r_min = 1000.0 * std::fabs(s.h) * s.unit_roundoff * n * fnorm_w;
    return r_min == 0.0 ? 1.0 : r_min;
}

// Columns of -gamma*J from one rhs call per column.
void full_difference_quotients(ls0001_block& s, int* neq, double t, double* y, const double* ewt,
                               double* ftem, const double* fsave, double* a, rhs_fn f,
                               double* fparam, double sigma, double gamma)
{
    const int n = s.n_eq;
    const double r_min = min_increment(s, n, fsave, ewt);
    for (int j = 0; j < n; ++j) {
        const double y_saved = y[j];
        const double r = std::max(sigma * std::fabs(y_saved), r_min / ewt[j]);
        y[j] = y_saved + r;
        f(neq, &t, y, ftem, fparam);
        const double factor = -gamma / r;
        double* column = a + static_cast<std::ptrdiff_t>(j) * n;
        const Pair f = broadcast(factor);
        int i = 0;
        for (; i + 2 <= n; i += 2)
            store_pair(column + i, (load_pair_by_elements(ftem + i) - load_pair(fsave + i)) * f);
        if (i < n)
            column[i] = (ftem[i] - fsave[i]) * factor;
        y[j] = y_saved;
    }
    s.nfevals += n;
}

// Band columns of -gamma*J. Columns ml + mu + 1 apart touch disjoint rows, so
// each group of such columns is perturbed at once and costs one rhs call.
// y_j is restored from the prediction in history column 1, and the increment
// recomputed from it, instead of keeping a saved copy for every column.
void band_difference_quotients(ls0001_block& s, int* neq, double t, double* y, const double* yh,
                               const double* ewt, double* ftem, const double* fsave,
                               double* abd, const Band& band, rhs_fn f, double* fparam,
                               double sigma, double gamma)
{
    const int n = s.n_eq;
    const double r_min = min_increment(s, n, fsave, ewt);
    const int width = band.ml + band.mu + 1;
    const int groups = std::min(width, n);
    // abd points at word 3; element (i, j) (0-based) of the matrix lies at
    // row i - j + ml + mu of column j.
    const int diag_row = band.ml + band.mu;
    for (int g = 0; g < groups; ++g) {
        for (int j = g; j < n; j += width)
            y[j] += std::max(sigma * std::fabs(y[j]), r_min / ewt[j]);
        f(neq, &t, y, ftem, fparam);
        for (int j = g; j < n; j += width) {
            y[j] = yh[j];
            const double r = std::max(sigma * std::fabs(y[j]), r_min / ewt[j]);
            const double factor = -gamma / r;
            const int i_first = std::max(j - band.mu, 0);
            const int i_last = std::min(j + band.ml, n - 1);
            double* column = abd + static_cast<std::ptrdiff_t>(j) * band.ld + diag_row - j;
            for (int i = i_first; i <= i_last; ++i)
                column[i] = (ftem[i] - fsave[i]) * factor;
        }
    }
    s.nfevals += groups;
}

}  // namespace

void prja(const SolverState& st, int* neq, double* y, double* yh, int* /*nyh*/, double* ewt,
          double* ftem, double* savf, double* wm, int* iwm, rhs_fn f, jac_fn jac,
          double* fparam)
{
    ls0001_block& s = *st.ls;
    s.njevals += 1;
    s.matrix_error = 0;
    s.jac_current = 1;

    const int n = s.n_eq;
    const int iteration = s.iteration;
    const double gamma = s.h * s.coef0;
    // The callbacks get copies, so that a misbehaving one cannot move the
    // solver's own t.
    double t = s.tcur;
    double* a = wm + matrix_offset;
    int* ipvt = iwm + pivot_offset;

    if (iteration == 1 || iteration == 2) {
        const int count = n * n;
        if (iteration == 1) {
            std::fill(a, a + count, 0.0);
            int zero_ml = 0;
            int zero_mu = 0;
            int ld = n;
            jac(neq, &t, y, &zero_ml, &zero_mu, a, &ld);
            scale(a, count, -gamma);
        } else {
            full_difference_quotients(s, neq, t, y, ewt, ftem, savf, a, f, fparam, wm[0], gamma);
        }
        st.lsa->matrix_norm = fnorm(n, a, ewt) / std::fabs(gamma);
        for (int i = 0; i < n; ++i) a[static_cast<std::ptrdiff_t>(i) * (n + 1)] += 1.0;
        if (dgefa(a, n, n, ipvt) != 0) s.matrix_error = 1;
        return;
    }

    if (iteration != 4 && iteration != 5) not_newton("prja", iteration);

    const Band band = band_shape(iwm);
    // The band proper, as jacfn and the norm see it: diagonal in row mu + 1.
    double* band_proper = a + band.ml;
    if (iteration == 4) {
        const int count = band.ld * n;
        std::fill(a, a + count, 0.0);
        int ml = band.ml;
        int mu = band.mu;
        int ld = band.ld;
        jac(neq, &t, y, &ml, &mu, band_proper, &ld);
        scale(a, count, -gamma);
    } else {
        band_difference_quotients(s, neq, t, y, yh, ewt, ftem, savf, a, band, f, fparam, wm[0],
                                  gamma);
    }
    st.lsa->matrix_norm =
        bnorm(n, band_proper, band.ld, band.ml, band.mu, ewt) / std::fabs(gamma);
    const int diag_row = band.ml + band.mu;
    for (int j = 0; j < n; ++j) a[static_cast<std::ptrdiff_t>(j) * band.ld + diag_row] += 1.0;
    if (dgbfa(a, band.ld, n, band.ml, band.mu, ipvt) != 0) s.matrix_error = 1;
}

void solsy(const SolverState& st, double* wm, int* iwm, double* x, double* /*tem*/)
{
    const int n = st.ls->n_eq;
    const double* a = wm + matrix_offset;
    const int* ipvt = iwm + pivot_offset;
    switch (st.ls->iteration) {
    case 1:
    case 2:
        dgesl(a, n, n, ipvt, x, 0);
        return;
    case 4:
    case 5: {
        const Band band = band_shape(iwm);
        dgbsl(a, band.ld, n, band.ml, band.mu, ipvt, x, 0);
        return;
    }
    default:
        not_newton("solsy", st.ls->iteration);
    }
}

void prja(int* neq, double* y, double* yh, int* nyh, double* ewt, double* ftem, double* savf,
          double* wm, int* iwm, rhs_fn f, jac_fn jac, double* fparam)
{
    prja(global_solver_state(), neq, y, yh, nyh, ewt, ftem, savf, wm, iwm, f, jac, fparam);
}

void solsy(double* wm, int* iwm, double* x, double* tem)
{
    solsy(global_solver_state(), wm, iwm, x, tem);
}

}  // namespace tovi
