// The step core: one step of the Adams or BDF method on the Nordsieck
// history array, with local error control, the choice of the next step size
// and order, and the stiffness test that may switch the method.
//
// Column j of the history holds h^(j-1)/(j-1)! times the (j-1)-th derivative
// of the solution polynomial at tcur, so a step is a Taylor shift of all
// columns (the prediction), a correction of every column along one vector
// (corr times the method's coefficients), and a change of h is a rescaling of
// column j by rho^(j-1). Only rows 1 .. n_eq take part; columns are
// contiguous, so every loop below runs down a column.
//
// A call leaves either a successful step (step_flag 0) or a failed one
// (step_flag -1 error test, -2 corrector) with tcur, h and the history
// consistent, so the next call can go on from there.

#include <algorithm>
#include <cmath>

#include "solver/pairs.h"
#include "solver/solver.h"
#include "solver/stability.h"

namespace tovi {

namespace {

// The arguments of one call, and the few values that live only for the call.
struct StepCall {
    const SolverState& st;
    ls0001_block& ls;  // the blocks of st, held directly for the hot paths
    lsa001_block& lsa;
    int* neq;
    double* y;
    double* yh;
    int* nyh_ptr;
    int nyh;
    double* yh1;
    double* ewt;
    double* savf;
    double* acor;
    double* wm;
    int* iwm;
    rhs_fn f;
    jac_fn jac;
    matrix_fn pjac;
    solve_fn slvs;
    double* fparam;

    double t_start = 0.0;      // tcur at the start of the step, restored on failure
    double pred_norm = 0.0;    // norm of the predicted solution
    double err_ratio = 0.0;    // error norm over test_table(2, cur_order)
    int conv_fails = 0;        // corrector failures in this step
    bool y_predicted = false;  // y holds column 1 as the prediction left it

    ls0001_block& s() const { return ls; }
    lsa001_block& a() const { return lsa; }
    double& test(int k, int q) const { return test_table(ls, k, q); }
};

// How a phase of the step hands on.
enum class Next {
    correct_again,
    retake_step,
    end_success,
    end_failure
};

enum class Corrector {
    converged,
    failed,
    singular
};

double* column(const StepCall& c, int j) { return history_column(c.yh, c.nyh, j); }

// ---- The whole-history passes, by pairs of rows --------------------------
//
// The prediction, its undoing and the update of a successful step each
// touch every column of the history in use. Row i of every column takes
// part only in row i of the others, so each pass is done two rows at a
// time, with the rows' entries of all columns held in vector registers:
// one load and one store per entry instead of one per entry and column
// operation. Every entry is formed by the same operations in the same
// order as column by column, so the values are the same to the last bit.
// The order is a template argument and the loops over the columns are
// compile-time recursions, so that they are unrolled whatever the
// optimisation level and the entries stay in registers; shift_pass and
// correct_pass choose the instance.

// z_j = the entries of rows i, i + 1 (or of row i) of columns J .. Q.
template <int J, int Q, typename V>
TOVI_UNROLLED void load_rows(V* z, const double* row, int nyh)
{
    if constexpr (J <= Q) {
        if constexpr (sizeof(V) == sizeof(Pair))
            z[J] = load_pair(row + J * nyh);
        else
            z[J] = row[J * nyh];
        load_rows<J + 1, Q>(z, row, nyh);
    }
}

template <int J, int Q, typename V>
TOVI_UNROLLED void store_rows(const V* z, double* row, int nyh)
{
    if constexpr (J <= Q) {
        if constexpr (sizeof(V) == sizeof(Pair))
            store_pair(row + J * nyh, z[J]);
        else
            row[J * nyh] = z[J];
        store_rows<J + 1, Q>(z, row, nyh);
    }
}

// One sweep of the Pascal triangle: z_j += z_(j+1) (or -=) for j = J .. Last
// in increasing order.
template <int J, int Last, bool Undo, typename V>
TOVI_UNROLLED void pascal_sweep(V* z)
{
    if constexpr (J <= Last) {
        if constexpr (Undo)
            z[J] -= z[J + 1];
        else
            z[J] += z[J + 1];
        pascal_sweep<J + 1, Last, Undo>(z);
    }
}

// The prediction's Pascal triangle on columns 0 .. Q: for k = K .. Q, the
// sweep over j = Q - k .. Q - 1.
template <int Q, bool Undo, int K = 1, typename V>
TOVI_UNROLLED void pascal_triangle(V* z)
{
    if constexpr (K <= Q) {
        pascal_sweep<Q - K, Q - 1, Undo>(z);
        pascal_triangle<Q, Undo, K + 1>(z);
    }
}

template <int Q, bool Undo>
void shift_history(double* yh, int nyh, int n)
{
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        Pair z[Q + 1];
        load_rows<0, Q>(z, yh + i, nyh);
        pascal_triangle<Q, Undo>(z);
        store_rows<0, Q>(z, yh + i, nyh);
    }
    if (i < n) {
        double z[Q + 1];
        load_rows<0, Q>(z, yh + i, nyh);
        pascal_triangle<Q, Undo>(z);
        store_rows<0, Q>(z, yh + i, nyh);
    }
}

// The prediction's shift, with the predicted solution (the new column 1)
// also copied into y and its weighted norm taken on the way: one pass
// instead of three. The norm is a maximum, which does not depend on the
// order of its terms, so it is the value vmnorm gives.
template <int Q>
double predict_history(double* yh, int nyh, int n, const double* __restrict ewt,
                       double* __restrict y)
{
    Pair largest = broadcast(0.0);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        Pair z[Q + 1];
        load_rows<0, Q>(z, yh + i, nyh);
        pascal_triangle<Q, false>(z);
        store_rows<0, Q>(z, yh + i, nyh);
        store_pair(y + i, z[0]);
        largest = keep_larger(abs_pair(z[0]) * load_pair(ewt + i), largest);
    }
    double norm = largest[1] > largest[0] ? largest[1] : largest[0];
    if (i < n) {
        double z[Q + 1];
        load_rows<0, Q>(z, yh + i, nyh);
        pascal_triangle<Q, false>(z);
        store_rows<0, Q>(z, yh + i, nyh);
        y[i] = z[0];
        const double term = std::fabs(z[0]) * ewt[i];
        norm = term > norm ? term : norm;
    }
    return norm;
}

// Columns J .. Q of rows i, i + 1 += l(j) * acor.
template <int J, int Q>
TOVI_UNROLLED void correct_rows(double* row, int nyh, const Pair* l, Pair acor)
{
    if constexpr (J <= Q) {
        store_pair(row + J * nyh, load_pair(row + J * nyh) + l[J] * acor);
        correct_rows<J + 1, Q>(row, nyh, l, acor);
    }
}

// Columns 0 .. Q of the history += coef(j) * acor.
template <int Q>
void correct_history(double* yh, int nyh, int n, const double* coef, const double* acor)
{
    // The coefficients, read once: the history's stores could otherwise
    // be taken to change them.
    Pair l[Q + 1];
    for (int j = 0; j <= Q; ++j)
        l[j] = broadcast(coef[j]);
    int i = 0;
    for (; i + 2 <= n; i += 2)
        correct_rows<0, Q>(yh + i, nyh, l, load_pair(acor + i));
    if (i < n) {
        for (int j = 0; j <= Q; ++j)
            yh[j * nyh + i] += coef[j] * acor[i];
    }
}

// The passes for an order q of either family (1 .. 12).
using ShiftPass = void (*)(double* yh, int nyh, int n);
using CorrectPass = void (*)(double* yh, int nyh, int n, const double* coef, const double* acor);

template <bool Undo>
ShiftPass shift_pass(int q)
{
    static constexpr ShiftPass passes[] = {
        shift_history<1, Undo>, shift_history<2, Undo>, shift_history<3, Undo>,
        shift_history<4, Undo>, shift_history<5, Undo>, shift_history<6, Undo>,
        shift_history<7, Undo>, shift_history<8, Undo>, shift_history<9, Undo>,
        shift_history<10, Undo>, shift_history<11, Undo>, shift_history<12, Undo>};
    return passes[q - 1];
}

using PredictPass = double (*)(double* yh, int nyh, int n, const double* ewt, double* y);

PredictPass predict_pass(int q)
{
    static constexpr PredictPass passes[] = {
        predict_history<1>, predict_history<2>, predict_history<3>, predict_history<4>,
        predict_history<5>, predict_history<6>, predict_history<7>, predict_history<8>,
        predict_history<9>, predict_history<10>, predict_history<11>, predict_history<12>};
    return passes[q - 1];
}

CorrectPass correct_pass(int q)
{
    static constexpr CorrectPass passes[] = {
        correct_history<1>, correct_history<2>, correct_history<3>, correct_history<4>,
        correct_history<5>, correct_history<6>, correct_history<7>, correct_history<8>,
        correct_history<9>, correct_history<10>, correct_history<11>, correct_history<12>};
    return passes[q - 1];
}

// x *= factor, by pairs of elements.
inline void scale_vector(int n, double factor, double* x)
{
    const Pair f = broadcast(factor);
    int i = 0;
    for (; i + 2 <= n; i += 2)
        store_pair(x + i, load_pair(x + i) * f);
    if (i < n)
        x[i] *= factor;
}

// to = from and x = value, by pairs of elements (for the state vector a
// library call costs more than the copy).
inline void copy_vector(int n, const double* __restrict from, double* __restrict to)
{
    int i = 0;
    for (; i + 2 <= n; i += 2)
        store_pair(to + i, load_pair(from + i));
    if (i < n)
        to[i] = from[i];
}

inline void fill_vector(int n, double value, double* x)
{
    const Pair v = broadcast(value);
    int i = 0;
    for (; i + 2 <= n; i += 2)
        store_pair(x + i, v);
    if (i < n)
        x[i] = value;
}

// f at tcur and the trial state in y, into savf.
void evaluate_rhs(StepCall& c)
{
    // A copy, so that an rhs that writes to its t cannot move the step.
    double t = c.s().tcur;
    c.f(c.neq, &t, c.y, c.savf, c.fparam);
    c.s().nfevals += 1;
}

// B: makes the coefficients of cur_order (in the loaded family) current.
void load_order(ls0001_block& s)
{
    const double* table = s.coef_table[s.cur_order - 1];
    for (int i = 0; i < s.coef_len; ++i)
        s.coef[i] = table[i];
    s.order_rows = s.cur_order * s.hist_rows;
    // rc_ratio compares h*coef0 with its value when the Newton matrix was
    // formed; a new l_1 changes it just as a new h does.
    s.rc_ratio = s.rc_ratio * s.coef[0] / s.coef0;
    s.coef0 = s.coef[0];
    s.conv_const = 0.5 / (s.cur_order + 2);
}

// C, items 1 to 6: changes h by the ratio rho within the bounds, and rescales
// the history to the new h. The caller decides where the step goes on.
void change_step(const StepCall& c, double rho, bool hmin_bound)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    if (hmin_bound)
        rho = std::max(rho, s.hmin / std::fabs(s.h));
    rho = std::min(rho, s.growth_max);
    rho = rho / std::max(1.0, std::fabs(s.h) * s.hmax_inv * rho);
    if (s.cur_method == 1) {
        a.hlimited_flag = 0;
        const double stiffness = std::max(std::fabs(s.h) * a.lipschitz_last, 0.000001);
        if (rho * stiffness * 1.00001 >= adams_stab(s.cur_order)) {
            rho = adams_stab(s.cur_order) / stiffness;
            a.hlimited_flag = 1;
        }
    }

    const int n = s.n_eq;
    double factor = 1.0;
    for (int j = 2; j <= s.coef_len; ++j) {
        factor *= rho;
        scale_vector(n, factor, column(c, j));
    }
    s.h = s.h * rho;
    s.rc_ratio = s.rc_ratio * rho;
    s.order_wait = s.coef_len;
}

// A, start_mode 0: the first step of a problem.
void start_problem(const StepCall& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    s.coef_len_max = s.max_order + 1;
    s.cur_order = 1;
    s.coef_len = 2;
    s.growth_max = 10000.0;
    s.order_wait = 2;
    s.nst_at_matrix = 0;
    a.switch_wait = 20;
    s.matrix_update = s.iteration;
    a.hlimited_flag = 0;
    s.rc_ratio = 0.0;
    s.coef0 = 1.0;
    s.conv_rate = 0.7;
    s.h_last = s.h;
    a.lipschitz_est = 0.0;
    a.lipschitz_last = 0.0;
    a.switch_ratio = 5.0;

    // The stiffness test compares the two families' error constants, so both
    // are kept; the tables of the method in force stay loaded for the start
    // (Adams, unless the driver starts stiff).
    load_family_tables(2, &s.coef_table[0][0], &s.test_table[0][0]);
    for (int q = 1; q <= 5; ++q)
        a.bdf_err_coef[q - 1] = test_table(s, 2, q) * coef_table(s, q + 1, q);
    load_family_tables(1, &s.coef_table[0][0], &s.test_table[0][0]);
    for (int q = 1; q <= 12; ++q)
        a.adams_err_coef[q - 1] = test_table(s, 2, q) * coef_table(s, q + 1, q);
    if (s.cur_method == 2)
        load_family_tables(2, &s.coef_table[0][0], &s.test_table[0][0]);
    load_order(s);
}

// A: the entry by start_mode, up to the prediction.
void enter(StepCall& c)
{
    ls0001_block& s = c.s();
    s.step_flag = 0;
    s.matrix_error = 0;
    s.jac_current = 0;
    c.t_start = s.tcur;
    c.conv_fails = 0;

    if (s.start_mode > 0)
        return;
    if (s.start_mode == 0) {
        start_problem(c);
        return;
    }
    if (s.start_mode == -1) {
        s.matrix_update = s.iteration;
        s.coef_len_max = s.max_order + 1;
        // An order change considered on the next step would read the saved
        // correction column, which the settings change may have made stale;
        // waiting one more step lets it be stored again.
        if (s.order_wait == 1)
            s.order_wait = 2;
        if (s.cur_method != c.a().last_method) {
            load_family_tables(s.cur_method, &s.coef_table[0][0], &s.test_table[0][0]);
            s.order_wait = s.coef_len;
            load_order(s);
        }
    }
    // The caller may have changed h: rescale the history from h_last to the
    // new h. A deliberate choice of the caller is not raised to hmin.
    if (s.h != s.h_last) {
        const double rho = s.h / s.h_last;
        s.h = s.h_last;
        change_step(c, rho, false);
    }
}

// One functional iteration of the corrector with the norm of the change of
// the correction taken on the way: savf becomes h f - col2, the new
// correction, y the trial state col1 + l1 savf and acor the correction.
// By pairs of elements, each element of the pair with a running maximum of
// its own (as in vmnorm), on vectors that never overlap; f (savf) comes
// straight from the derivative function. The norm of the new correction,
// the error norm should the iteration have converged, goes to *acor_norm.
// The first iteration of a step finds acor = 0 without reading it: the
// change of the correction is the correction itself (s - 0 is s, -0
// included), so the two norms are the same.
template <bool First>
double functional_iteration(int n, double h, double l1, const double* __restrict col1,
                            const double* __restrict col2, const double* __restrict ewt,
                            double* __restrict savf, double* __restrict acor,
                            double* __restrict y, double* acor_norm)
{
    const Pair hh = broadcast(h);
    const Pair ll = broadcast(l1);
    Pair largest = broadcast(0.0);
    Pair largest_acor = broadcast(0.0);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const Pair si = hh * load_pair_by_elements(savf + i) - load_pair(col2 + i);
        const Pair w = load_pair(ewt + i);
        if constexpr (!First)
            largest = keep_larger(abs_pair(si - load_pair(acor + i)) * w, largest);
        largest_acor = keep_larger(abs_pair(si) * w, largest_acor);
        store_pair(savf + i, si);
        store_pair(y + i, load_pair(col1 + i) + ll * si);
        store_pair(acor + i, si);
    }
    double d = largest[1] > largest[0] ? largest[1] : largest[0];
    double e = largest_acor[1] > largest_acor[0] ? largest_acor[1] : largest_acor[0];
    if (i < n) {
        const double s0 = h * savf[i] - col2[i];
        if constexpr (!First) {
            const double t0 = std::fabs(s0 - acor[i]) * ewt[i];
            d = t0 > d ? t0 : d;
        }
        const double e0 = std::fabs(s0) * ewt[i];
        e = e0 > e ? e0 : e;
        savf[i] = s0;
        y[i] = col1[i] + l1 * s0;
        acor[i] = s0;
    }
    *acor_norm = e;
    return First ? e : d;
}

// The right-hand side of the Newton system: x = h f - (col2 + acor), by
// pairs of elements; f (savf) comes straight from the derivative function.
inline void newton_residual(int n, double h, const double* __restrict savf,
                            const double* __restrict col2, const double* __restrict acor,
                            double* __restrict x)
{
    const Pair hh = broadcast(h);
    int i = 0;
    for (; i + 2 <= n; i += 2)
        store_pair(x + i, hh * load_pair_by_elements(savf + i) -
                              (load_pair(col2 + i) + load_pair(acor + i)));
    if (i < n)
        x[i] = h * savf[i] - (col2[i] + acor[i]);
}

// The first right-hand side of a step, with acor = 0 still to be made: the
// same x = h f - (col2 + 0), in the pass that clears acor. (col2 + 0 is
// not col2 where col2 is -0, which is why the sum is kept.)
inline void first_newton_residual(int n, double h, const double* __restrict savf,
                                  const double* __restrict col2, double* __restrict acor,
                                  double* __restrict x)
{
    const Pair hh = broadcast(h);
    const Pair zero = broadcast(0.0);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        store_pair(acor + i, zero);
        store_pair(x + i, hh * load_pair_by_elements(savf + i) - (load_pair(col2 + i) + zero));
    }
    if (i < n) {
        acor[i] = 0.0;
        x[i] = h * savf[i] - (col2[i] + 0.0);
    }
}

// After the Newton solve: acor += x, the norms of x and of the new acor
// taken on the way (the latter into *acor_norm, the error norm should the
// iteration have converged), and x overwritten with the new trial state
// col1 + l1 acor.
inline double newton_update(int n, double l1, const double* __restrict col1,
                            const double* __restrict ewt, double* __restrict acor,
                            double* __restrict x, double* acor_norm)
{
    const Pair ll = broadcast(l1);
    Pair largest = broadcast(0.0);
    Pair largest_acor = broadcast(0.0);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const Pair xi = load_pair(x + i);
        const Pair w = load_pair(ewt + i);
        largest = keep_larger(abs_pair(xi) * w, largest);
        const Pair a = load_pair(acor + i) + xi;
        largest_acor = keep_larger(abs_pair(a) * w, largest_acor);
        store_pair(acor + i, a);
        store_pair(x + i, load_pair(col1 + i) + ll * a);
    }
    double d = largest[1] > largest[0] ? largest[1] : largest[0];
    double e = largest_acor[1] > largest_acor[0] ? largest_acor[1] : largest_acor[0];
    if (i < n) {
        const double term = std::fabs(x[i]) * ewt[i];
        if (term > d)
            d = term;
        acor[i] += x[i];
        const double acor_term = std::fabs(acor[i]) * ewt[i];
        if (acor_term > e)
            e = acor_term;
        x[i] = col1[i] + l1 * acor[i];
    }
    *acor_norm = e;
    return d;
}

// D: shifts the history to t_start + h by the Pascal triangle matrix.
void predict(StepCall& c)
{
    ls0001_block& s = c.s();
    if (std::fabs(s.rc_ratio - 1.0) > s.rc_limit ||
        s.nst >= s.nst_at_matrix + s.matrix_interval)
        s.matrix_update = s.iteration;
    s.tcur = c.t_start + s.h;

    const int n = s.n_eq;
    if (c.st.fused_norms) {
        c.pred_norm = predict_pass(s.cur_order)(c.yh1, c.nyh, n, c.ewt, c.y);
        c.y_predicted = true;
    } else {
        shift_pass<false>(s.cur_order)(c.yh1, c.nyh, n);
        c.pred_norm = vmnorm(n, column(c, 1), c.ewt);
    }
}

// The prediction's loops run with subtraction: the inverse shift.
void undo_prediction(StepCall& c)
{
    shift_pass<true>(c.s().cur_order)(c.yh1, c.nyh, c.s().n_eq);
}

// E: solves for the correction acor with y = column 1 + coef(1)*acor, by
// functional iteration under Adams and by chord Newton iteration under BDF.
// On convergence c.err_ratio holds the error ratio of the step.
Corrector correct(StepCall& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    const int n = s.n_eq;
    const double* col1 = column(c, 1);
    const double* col2 = column(c, 2);

    if (!c.y_predicted)
        copy_vector(n, col1, c.y);
    c.y_predicted = false;
    evaluate_rhs(c);
    if (s.matrix_update > 0) {
        s.matrix_update = 0;
        s.rc_ratio = 1.0;
        s.nst_at_matrix = s.nst;
        s.conv_rate = 0.7;
        if (c.st.newton != nullptr)
            factor_newton_system(c.st, c.y, c.ewt);
        else if (c.pjac != nullptr)
            c.pjac(c.neq, c.y, c.yh, c.nyh_ptr, c.ewt, c.acor, c.savf, c.wm, c.iwm, c.f, c.jac,
                   c.fparam);
        else
            prja(c.st, c.neq, c.y, c.yh, c.nyh_ptr, c.ewt, c.acor, c.savf, c.wm, c.iwm, c.f,
                 c.jac, c.fparam);
        if (s.matrix_error != 0)
            return Corrector::singular;
    }

    // The first pass of either iteration makes acor = 0 itself; only the
    // unfused functional iteration reads it first.
    if (s.iteration == 0 && !c.st.fused_norms)
        fill_vector(n, 0.0, c.acor);
    const double h = s.h;
    const double l1 = s.coef[0];
    const double error_const = c.test(2, s.cur_order);
    // Below this the corrections are roundoff and no rate can be read off them.
    const double roundoff_floor = 100.0 * c.pred_norm * s.unit_roundoff;
    int m = 0;
    double rate = 0.0;
    double d_prev = 0.0;
    // The norm of acor when the pass that formed it took it, else -1.
    double acor_norm = -1.0;
    for (;;) {
        double d = 0.0;
        if (s.iteration == 0 && c.st.fused_norms) {
            // As below, with the norm of the change taken on the way.
            d = m == 0 ? functional_iteration<true>(n, h, l1, col1, col2, c.ewt, c.savf,
                                                    c.acor, c.y, &acor_norm)
                       : functional_iteration<false>(n, h, l1, col1, col2, c.ewt, c.savf,
                                                     c.acor, c.y, &acor_norm);
        } else if (s.iteration == 0) {
            // y is scratch for the change of the correction until it is
            // overwritten with the new trial state.
            for (int i = 0; i < n; ++i) {
                c.savf[i] = h * c.savf[i] - col2[i];
                c.y[i] = c.savf[i] - c.acor[i];
            }
            d = vmnorm(n, c.y, c.ewt);
            for (int i = 0; i < n; ++i) {
                c.y[i] = col1[i] + l1 * c.savf[i];
                c.acor[i] = c.savf[i];
            }
        } else {
            if (m == 0)
                first_newton_residual(n, h, c.savf, col2, c.acor, c.y);
            else
                newton_residual(n, h, c.savf, col2, c.acor, c.y);
            if (c.st.newton != nullptr)
                c.st.newton->solve(c.y);
            else if (c.slvs != nullptr)
                c.slvs(c.wm, c.iwm, c.y, c.savf);
            else
                solsy(c.st, c.wm, c.iwm, c.y, c.savf);
            if (c.st.fused_norms) {
                d = newton_update(n, l1, col1, c.ewt, c.acor, c.y, &acor_norm);
            } else {
                d = vmnorm(n, c.y, c.ewt);
                for (int i = 0; i < n; ++i) {
                    c.acor[i] += c.y[i];
                    c.y[i] = col1[i] + l1 * c.acor[i];
                }
            }
        }

        bool converged = d <= roundoff_floor;
        // The first functional iterate has no rate to judge it by: an Adams
        // step is never accepted on it (except at the roundoff floor).
        if (!converged && !(m == 0 && s.cur_method == 1)) {
            if (m > 0) {
                const double ratio = d <= 1024.0 * d_prev ? d / d_prev : 1024.0;
                rate = std::max(rate, ratio);
                s.conv_rate = std::max(0.2 * s.conv_rate, ratio);
            }
            if (d * std::min(1.0, 1.5 * s.conv_rate) / (error_const * s.conv_const) <= 1.0) {
                converged = true;
                // The convergence rate of functional iteration is about
                // |h*l1| times the Lipschitz constant.
                a.lipschitz_est = std::max(a.lipschitz_est, rate / std::fabs(h * l1));
                if (a.lipschitz_est != 0.0)
                    a.lipschitz_last = a.lipschitz_est;
            }
        }
        if (converged) {
            s.jac_current = 0;
            if (m == 0)
                c.err_ratio = d / error_const;
            else
                c.err_ratio = (acor_norm >= 0.0 ? acor_norm : vmnorm(n, c.acor, c.ewt)) /
                              error_const;
            return Corrector::converged;
        }

        m += 1;
        if (m == s.max_corr_iters || (m >= 2 && d > 2.0 * d_prev))
            return Corrector::failed;
        d_prev = d;
        evaluate_rhs(c);
    }
}

// F: the corrector did not converge (or the Newton matrix was singular).
Next corrector_failure(StepCall& c, Corrector result)
{
    ls0001_block& s = c.s();
    // A stale Newton matrix is the likely cause: refresh it and try again
    // at the same h.
    if (result == Corrector::failed && s.iteration != 0 && s.jac_current != 1) {
        s.matrix_update = s.iteration;
        return Next::correct_again;
    }
    c.conv_fails += 1;
    s.growth_max = 2.0;
    s.tcur = c.t_start;
    undo_prediction(c);
    if (std::fabs(s.h) <= 1.00001 * s.hmin || c.conv_fails == s.max_conv_fails) {
        s.step_flag = -2;
        return Next::end_failure;
    }
    s.matrix_update = s.iteration;
    change_step(c, 0.25, true);
    return Next::retake_step;
}

// H.4 to H.6: chooses the order and step size for the next step, after a
// successful step or after the first or second error test failure of one.
Next choose_order(StepCall& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    const int n = s.n_eq;
    const int q = s.cur_order;
    const int L = s.coef_len;
    const bool success = s.step_flag == 0;

    // The candidates' ratios, each from the error estimate of its order:
    // q + 1 from the change of the correction since the last step (saved in
    // column coef_len_max), q from this step's error, q - 1 from the
    // highest history column.
    double r_up = 0.0;
    if (success && L < s.coef_len_max) {
        const double* saved = column(c, s.coef_len_max);
        for (int i = 0; i < n; ++i)
            c.savf[i] = c.acor[i] - saved[i];
        const double d_up = vmnorm(n, c.savf, c.ewt) / c.test(3, q);
        r_up = 1.0 / (1.4 * std::pow(d_up, 1.0 / (L + 1)) + 0.0000014);
    }
    double r_same = 1.0 / (1.2 * std::pow(c.err_ratio, 1.0 / L) + 0.0000012);
    double r_down = 0.0;
    if (q > 1) {
        const double d_down = vmnorm(n, column(c, L), c.ewt) / c.test(1, q);
        r_down = 1.0 / (1.3 * std::pow(d_down, 1.0 / q) + 0.0000013);
    }
    const bool adams = s.cur_method == 1;
    double stiffness = 0.0;
    if (adams) {
        stiffness = std::max(std::fabs(s.h) * a.lipschitz_last, 0.000001);
        if (L < s.coef_len_max)
            r_up = std::min(r_up, adams_stab(L) / stiffness);
        r_same = std::min(r_same, adams_stab(q) / stiffness);
        if (q > 1)
            r_down = std::min(r_down, adams_stab(q - 1) / stiffness);
        a.lipschitz_est = 0.0;
    }

    // Ties keep the order, and lowering beats raising.
    enum class Order {
        down,
        keep,
        up
    };
    Order choice = Order::keep;
    if (r_same >= r_up)
        choice = r_same < r_down ? Order::down : Order::keep;
    else
        choice = r_up <= r_down ? Order::down : Order::up;

    int new_order = q;
    double rho = r_same;
    if (choice == Order::down) {
        new_order = q - 1;
        rho = r_down;
        if (!success && rho > 1.0)
            rho = 1.0;
    } else if (choice == Order::up) {
        if (r_up < 1.1) {
            s.order_wait = 3;
            return Next::end_success;
        }
        // The new highest column, from the correction: l_L*corr/L is the
        // scaled derivative of order L the step has just revealed.
        const double factor = s.coef[L - 1] / L;
        double* top = column(c, L + 1);
        for (int i = 0; i < n; ++i)
            top[i] = c.acor[i] * factor;
        s.cur_order = L;
        s.coef_len = L + 1;
        load_order(s);
        change_step(c, r_up, true);
        s.growth_max = 10.0;
        return Next::end_success;
    }

    // Not worth a change of less than 10 %, unless the stability bound is
    // what holds the step back.
    const bool held_by_stability =
        adams && rho * stiffness * 1.00001 >= adams_stab(new_order);
    if (!held_by_stability && success && rho < 1.1) {
        s.order_wait = 3;
        return Next::end_success;
    }
    if (s.step_flag <= -2)
        rho = std::min(rho, 0.2);
    if (new_order != q) {
        s.cur_order = new_order;
        s.coef_len = new_order + 1;
        load_order(s);
    }
    change_step(c, rho, true);
    if (!success)
        return Next::retake_step;
    s.growth_max = 10.0;
    return Next::end_success;
}

// G: the local error was too large.
Next error_test_failure(StepCall& c)
{
    ls0001_block& s = c.s();
    s.step_flag -= 1;
    s.tcur = c.t_start;
    undo_prediction(c);
    s.growth_max = 2.0;
    if (std::fabs(s.h) <= 1.00001 * s.hmin) {
        s.step_flag = -1;
        return Next::end_failure;
    }
    if (s.step_flag > -3)
        return choose_order(c);
    if (s.step_flag == -10) {
        s.step_flag = -1;
        return Next::end_failure;
    }

    // Repeated failures: the higher derivatives in the history are not to be
    // trusted. Restart at order 1 from a fresh derivative and a tenth of h.
    const double rho = std::max(s.hmin / std::fabs(s.h), 0.1);
    s.h = s.h * rho;
    const int n = s.n_eq;
    const double* col1 = column(c, 1);
    for (int i = 0; i < n; ++i)
        c.y[i] = col1[i];
    evaluate_rhs(c);
    double* col2 = column(c, 2);
    for (int i = 0; i < n; ++i)
        col2[i] = s.h * c.savf[i];
    s.matrix_update = s.iteration;
    s.order_wait = 5;
    if (s.cur_order > 1) {
        s.cur_order = 1;
        s.coef_len = 2;
        load_order(s);
    }
    return Next::retake_step;
}

// H: the step is accepted.
Next successful_step(StepCall& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    s.step_flag = 0;
    s.nst += 1;
    s.hu = s.h;
    s.last_order = s.cur_order;
    a.last_method = s.cur_method;

    const int n = s.n_eq;
    correct_pass(s.cur_order)(c.yh, c.nyh, n, s.coef, c.acor);

    a.switch_wait -= 1;
    if (a.switch_wait < 0) {
        double rho = 1.0;
        if (stiffness_test(c.st, c.err_ratio, c.pred_norm, c.yh, c.nyh, c.ewt, &rho)) {
            change_step(c, rho, true);
            s.growth_max = 10.0;
            return Next::end_success;
        }
    }

    s.order_wait -= 1;
    if (s.order_wait == 0)
        return choose_order(c);
    // One step before the order choice, keep this correction: its change
    // over the next step estimates the error of order cur_order + 1.
    if (s.order_wait == 1 && s.coef_len < s.coef_len_max) {
        double* saved = column(c, s.coef_len_max);
        for (int i = 0; i < n; ++i)
            saved[i] = c.acor[i];
    }
    return Next::end_success;
}

// I: on success corr is left as the scaled local error estimate.
void finish(const StepCall& c, bool success)
{
    ls0001_block& s = c.s();
    if (success) {
        scale_vector(s.n_eq, 1.0 / c.test(2, s.last_order), c.acor);
    }
    s.h_last = s.h;
    s.start_mode = 1;
}

}  // namespace

void stoda(int* neq, double* y, double* yh, int* nyh, double* yh1, double* ewt,
           double* savf, double* acor, double* wm, int* iwm, rhs_fn f, jac_fn jac,
           matrix_fn pjac, solve_fn slvs, double* fparam)
{
    stoda(global_solver_state(), neq, y, yh, nyh, yh1, ewt, savf, acor, wm, iwm, f, jac, pjac,
          slvs, fparam);
}

void stoda(const SolverState& st, int* neq, double* y, double* yh, int* nyh, double* yh1,
           double* ewt, double* savf, double* acor, double* wm, int* iwm, rhs_fn f,
           jac_fn jac, matrix_fn pjac, solve_fn slvs, double* fparam)
{
    StepCall c{st, *st.ls, *st.lsa, neq, y, yh, nyh, *nyh, yh1,
               ewt, savf, acor, wm, iwm, f, jac, pjac, slvs, fparam};
    enter(c);
    Next next = Next::retake_step;
    while (next == Next::retake_step) {
        predict(c);
        do {
            const Corrector result = correct(c);
            if (result != Corrector::converged)
                next = corrector_failure(c, result);
            else if (c.err_ratio <= 1.0)
                next = successful_step(c);
            else
                next = error_test_failure(c);
        } while (next == Next::correct_again);
    }
    finish(c, next == Next::end_success);
}

}  // namespace tovi
