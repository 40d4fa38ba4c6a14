// The solver driver: validates a call, sets a problem up and chooses its first
// step, then steps with the step core until the task named by itask is done,
// interpolating the solution where the task asks for it.
//
// One call runs a short chain of phases: entry checks, inputs, work arrays,
// then either the start of a problem or the continuation of one, then the
// step loop. Each phase returns go_on or the code of the exit the call takes,
// and finish() takes that exit. The codes are the istate values a call
// returns, so a phase says directly what the caller will see.

#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/pairs.h"
#include "solver/solver.h"

namespace tovi {
namespace {

// Exit codes. go_on passes the call to the next phase; as_is returns with
// istate and the outputs untouched (the immediate return for tout = t, and
// the return after a fatal message, should the message routine come back).
constexpr int go_on = 0;
constexpr int as_is = 1;
constexpr int success = 2;
constexpr int too_many_steps = -1;
constexpr int too_much_accuracy = -2;
constexpr int illegal_input = -3;
constexpr int error_test_failed = -4;
constexpr int corrector_failed = -5;
constexpr int weight_not_positive = -6;
constexpr int work_too_short = -7;

constexpr int adams = 1;
constexpr int bdf = 2;

constexpr int default_mxstep = 8500;
constexpr int default_mxhnil = 10;
constexpr int adams_order_cap = 12;
constexpr int bdf_order_cap = 5;

// Repeat guards: a caller that keeps asking for nothing, or keeps passing
// illegal input, is taken to be stuck in a loop.
constexpr int max_same_t_returns = 4;
constexpr int max_illegal_calls = 5;

// 1-based positions of the optional inputs and outputs in rwork and iwork.
enum RworkSlot {
    r_tcrit = 1,
    r_h0 = 5,
    r_hmax = 6,
    r_hmin = 7,
    r_hu = 11,
    r_hnext = 12,
    r_tcur = 13,
    r_tolsf = 14,
    r_tswitch = 15,
};

enum IworkSlot {
    i_ml = 1,
    i_mu = 2,
    i_ixpr = 5,
    i_mxstep = 6,
    i_mxhnil = 7,
    i_mxordn = 8,
    i_mxords = 9,
    i_nst = 11,
    i_nfevals = 12,
    i_njevals = 13,
    i_last_order = 14,
    i_cur_order = 15,
    i_worst_index = 16,
    i_lenrw = 17,
    i_leniw = 18,
    i_last_method = 19,
    i_cur_method = 20,
};

// The head of both arrays: the optional slots above, then the work areas.
constexpr int head_length = 20;

double& slot(double* rwork, RworkSlot k) { return rwork[k - 1]; }
int& slot(int* iwork, IworkSlot k) { return iwork[k - 1]; }

// The work areas inside rwork and iwork, located from the start positions in
// the state block. Those change only on calls with istate 1 or 3, so one lookup per
// call serves every step.
struct Areas {
    double* history;  // hist_rows x up to 13 columns; column 1 is y at tcur
    double* newton;   // word 1: sqrt(unit_roundoff); the matrix from word 3
    double* ewt;      // reciprocal error weights
    double* fsave;
    double* corr;
    int* newton_int;  // ml, mu, then the pivots from word 21
};

Areas locate_areas(const ls0001_block& s, double* rwork, int* iwork)
{
    return {rwork + (s.pos_history - 1), rwork + (s.pos_newton - 1),
            rwork + (s.pos_ewt - 1), rwork + (s.pos_fsave - 1),
            rwork + (s.pos_corr - 1), iwork + (s.pos_newton_int - 1)};
}

// The arguments of one call and what the call works out on the way.
struct Call {
    const SolverState& st;
    ls0001_block& ls;  // the blocks of st, held directly
    lsa001_block& lsa;
    rhs_fn f;
    int* neq;
    double* y;
    double* t;
    double* tout;
    int* itol;
    double* rtol;
    double* atol;
    int* itask;
    int* istate;
    int* iopt;
    double* rwork;
    int* lrw;
    int* iwork;
    int* liw;
    jac_fn jac;
    int* jt;
    double* fparam;

    ls0001_block& s() const { return ls; }
    lsa001_block& a() const { return lsa; }

    // A diagnostic of this run (solver_message on its state).
    template <typename... Values>
    void message(const char* text, int nmes, int nerr, Values... values) const
    {
        solver_message(st, text, nmes, nerr, values...);
    }

    double h0 = 0.0;     // first step size (istate 1)
    double tcrit = 0.0;  // itask 4 and 5
    Areas w = {};
    // The weighted norm of history column 1 in ewt, when the weights of
    // this step were formed with it (weights_and_norm); below 0 otherwise.
    double solution_norm = -1.0;
};

bool is_band(int jt) { return jt == 4 || jt == 5; }
bool rtol_is_vector(int itol) { return itol >= 3; }
bool atol_is_vector(int itol) { return itol == 2 || itol == 4; }

// An order limit of 0 asks for the largest order the family has.
int order_limit(int requested, int cap) { return requested == 0 ? cap : std::min(requested, cap); }

void copy_column1(const Call& c)
{
    std::copy(c.w.history, c.w.history + c.s().n_eq, c.y);
}

// Replaces each weight by its reciprocal. Returns the 1-based index of the
// first weight that is rejected (left as it is), or 0 when none is. At the
// start of a problem a weight must be positive, so a NaN weight (from a NaN
// initial value) is rejected too; during the run only a weight <= 0 stops it.
enum class NanWeight {
    rejected,
    passed
};

int invert_weights(int n, double* ewt, NanWeight nan)
{
    // The rejected weight is looked for first, so that the divisions run in
    // a loop of their own, two a pass, which the compiler pairs; the
    // weights before a rejected one are inverted all the same, as they
    // would be one by one.
    int count = n;
    for (int i = 0; i < n; ++i) {
        const bool bad = nan == NanWeight::rejected ? !(ewt[i] > 0.0) : ewt[i] <= 0.0;
        if (bad) {
            count = i;
            break;
        }
    }
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        ewt[i] = 1.0 / ewt[i];
        ewt[i + 1] = 1.0 / ewt[i + 1];
    }
    if (i < count)
        ewt[i] = 1.0 / ewt[i];
    return count < n ? count + 1 : 0;
}

// ewset and invert_weights (as during the run: a NaN weight passes) in one
// pass for scalar tolerances, two weights at a time, with the weighted norm
// of the solution that check_accuracy needs taken on the way. Returns that
// norm, or -1 when a weight is not positive: the caller then forms the
// weights the long way, which writes every word this pass has written.
double weights_and_norm(int n, double rtol, double atol, const double* y, double* ewt)
{
    const Pair r = broadcast(rtol);
    const Pair a = broadcast(atol);
    Pair largest = broadcast(0.0);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const Pair magnitude = abs_pair(load_pair(y + i));
        const Pair weight = r * magnitude + a;
        if (weight[0] <= 0.0 || weight[1] <= 0.0)
            return -1.0;
        const Pair inverse = broadcast(1.0) / weight;
        store_pair(ewt + i, inverse);
        largest = keep_larger(magnitude * inverse, largest);
    }
    double norm = largest[1] > largest[0] ? largest[1] : largest[0];
    if (i < n) {
        const double weight = rtol * std::fabs(y[i]) + atol;
        if (weight <= 0.0)
            return -1.0;
        ewt[i] = 1.0 / weight;
        const double term = std::fabs(y[i]) * ewt[i];
        if (term > norm)
            norm = term;
    }
    return norm;
}

// The smallest index of the largest weighted correction, named when a step
// fails for good.
int worst_component(int n, const double* corr, const double* ewt)
{
    int worst = 1;
    double largest = 0.0;
    for (int i = 0; i < n; ++i) {
        const double size = std::fabs(corr[i] * ewt[i]);
        if (size > largest) {
            largest = size;
            worst = i + 1;
        }
    }
    return worst;
}

// tcur counts as tcrit within a few units of roundoff of the step's scale.
bool at_tcrit(const ls0001_block& s, double tcrit)
{
    const double scale = std::fabs(s.tcur) + std::fabs(s.h);
    return std::fabs(s.tcur - tcrit) <= 100.0 * s.unit_roundoff * scale;
}

// Shortens the next step when it would pass tcrit. It ends a little short
// of tcrit, so that tcur never lies beyond it even after rounding; at_tcrit
// then accepts the end of that step as tcrit itself.
bool shorten_to_tcrit(ls0001_block& s, double tcrit)
{
    const double u = s.unit_roundoff;
    if ((s.tcur + s.h * (1.0 + 4.0 * u) - tcrit) * s.h <= 0.0)
        return false;
    s.h = (tcrit - s.tcur) * (1.0 - 4.0 * u);
    return true;
}

// The step core must hear of a shortened step (start_mode -2), unless it is
// already to reload its settings (-1, after a method switch or a call with
// istate 3), which covers a changed h as well. Overwriting -1 would leave the
// method just switched to running on the other family's coefficients.
void note_changed_h(ls0001_block& s)
{
    if (s.start_mode != -1)
        s.start_mode = -2;
}

// ---- A. Entry ----------------------------------------------------------------

int check_entry(const Call& c)
{
    ls0001_block& s = c.s();
    const int istate = *c.istate;
    if (istate < 1 || istate > 3) {
        c.message("lsoda--  istate (=i1) illegal", 30, 1, 1, 1, istate);
        return illegal_input;
    }
    if (*c.itask < 1 || *c.itask > 5) {
        c.message("lsoda--  itask (=i1) illegal", 30, 2, 1, 1, *c.itask);
        return illegal_input;
    }
    if (istate == 1) {
        s.initialised = 0;
        if (*c.tout != *c.t) {
            s.same_t_count = 0;
            return go_on;
        }
        s.same_t_count += 1;
        if (s.same_t_count <= max_same_t_returns)
            return as_is;
        c.message("lsoda--  repeated calls with istate = 1 and tout = t (=r1)", 60, 301, 1,
                  0, 0, 0, 1, *c.t);
        c.message("lsoda--  run aborted.. apparent infinite loop", 50, 303, 2);
        return as_is;
    }
    if (s.initialised == 0) {
        c.message("lsoda--  istate .gt. 1 but lsoda not initialized", 50, 3);
        return illegal_input;
    }
    if (istate == 3)
        s.same_t_count = 0;
    return go_on;
}

// ---- B. Inputs -----------------------------------------------------------------

int read_optional_inputs(Call& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    const int ixpr = slot(c.iwork, i_ixpr);
    if (ixpr < 0 || ixpr > 1) {
        c.message("lsoda--  ixpr (=i1) illegal", 30, 11, 1, 1, ixpr);
        return illegal_input;
    }
    a.ixpr = ixpr;
    const int mxstep = slot(c.iwork, i_mxstep);
    if (mxstep < 0) {
        c.message("lsoda--  mxstep (=i1) .lt. 0", 30, 12, 1, 1, mxstep);
        return illegal_input;
    }
    s.mxstep = mxstep == 0 ? default_mxstep : mxstep;
    const int mxhnil = slot(c.iwork, i_mxhnil);
    if (mxhnil < 0) {
        c.message("lsoda--  mxhnil (=i1) .lt. 0", 30, 13, 1, 1, mxhnil);
        return illegal_input;
    }
    s.mxhnil = mxhnil == 0 ? default_mxhnil : mxhnil;

    if (*c.istate == 1) {
        c.h0 = slot(c.rwork, r_h0);
        const int mxordn = slot(c.iwork, i_mxordn);
        if (mxordn < 0) {
            c.message("lsoda--  mxordn (=i1) .lt. 0", 30, 28, 1, 1, mxordn);
            return illegal_input;
        }
        a.mxordn = order_limit(mxordn, adams_order_cap);
        const int mxords = slot(c.iwork, i_mxords);
        if (mxords < 0) {
            c.message("lsoda--  mxords (=i1) .lt. 0", 30, 29, 1, 1, mxords);
            return illegal_input;
        }
        a.mxords = order_limit(mxords, bdf_order_cap);
        if (!((*c.tout - *c.t) * c.h0 >= 0.0)) {
            c.message("lsoda--  tout (=r1) behind t (=r2)", 40, 14, 1, 0, 0, 0, 2, *c.tout,
                      *c.t);
            c.message("      integration direction is given by h0 (=r1)", 50, 14, 1, 0, 0, 0,
                      1, c.h0);
            return illegal_input;
        }
    }

    const double hmax = slot(c.rwork, r_hmax);
    if (!(hmax >= 0.0)) {
        c.message("lsoda--  hmax (=r1) .lt. 0.0", 30, 15, 1, 0, 0, 0, 1, hmax);
        return illegal_input;
    }
    s.hmax_inv = hmax > 0.0 ? 1.0 / hmax : 0.0;
    const double hmin = slot(c.rwork, r_hmin);
    if (!(hmin >= 0.0)) {
        c.message("lsoda--  hmin (=r1) .lt. 0.0", 30, 16, 1, 0, 0, 0, 1, hmin);
        return illegal_input;
    }
    s.hmin = hmin;
    return go_on;
}

int read_inputs(Call& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    const int neq = *c.neq;
    if (neq < 1) {
        c.message("lsoda--  neq (=i1) .lt. 1", 30, 4, 1, 1, neq);
        return illegal_input;
    }
    if (*c.istate == 3 && neq > s.n_eq) {
        c.message("lsoda--  istate = 3 and neq increased (i1 to i2)", 50, 5, 1, 2, s.n_eq,
                  neq);
        return illegal_input;
    }
    s.n_eq = neq;
    if (*c.itol < 1 || *c.itol > 4) {
        c.message("lsoda--  itol (=i1) illegal", 30, 6, 1, 1, *c.itol);
        return illegal_input;
    }
    if (*c.iopt < 0 || *c.iopt > 1) {
        c.message("lsoda--  iopt (=i1) illegal", 30, 7, 1, 1, *c.iopt);
        return illegal_input;
    }
    const int jt = *c.jt;
    if (jt != 1 && jt != 2 && !is_band(jt)) {
        c.message("lsoda--  jt (=i1) illegal", 30, 8, 1, 1, jt);
        return illegal_input;
    }
    a.jac_type = jt;
    if (is_band(jt)) {
        const int ml = slot(c.iwork, i_ml);
        if (ml < 0 || ml >= neq) {
            c.message("lsoda--  ml (=i1) illegal.. .lt.0 or .ge.neq (=i2)", 50, 9, 1, 2, ml,
                      neq);
            return illegal_input;
        }
        const int mu = slot(c.iwork, i_mu);
        if (mu < 0 || mu >= neq) {
            c.message("lsoda--  mu (=i1) illegal.. .lt.0 or .ge.neq (=i2)", 50, 10, 1, 2, mu,
                      neq);
            return illegal_input;
        }
    }

    if (*c.iopt == 1)
        return read_optional_inputs(c);
    a.ixpr = 0;
    s.mxstep = default_mxstep;
    s.mxhnil = default_mxhnil;
    s.hmax_inv = 0.0;
    s.hmin = 0.0;
    if (*c.istate == 1) {
        c.h0 = 0.0;
        a.mxordn = adams_order_cap;
        a.mxords = bdf_order_cap;
    }
    return go_on;
}

// ---- C. Work arrays and tolerances -------------------------------------------------

int check_tolerances(const Call& c)
{
    const int n = c.s().n_eq;
    const int rstep = rtol_is_vector(*c.itol) ? 1 : 0;
    const int astep = atol_is_vector(*c.itol) ? 1 : 0;
    // Like every input check, written as the condition that must hold, so
    // that a NaN fails it.
    for (int i = 0; i < n; ++i) {
        const double rtol = c.rtol[i * rstep];
        if (!(rtol >= 0.0)) {
            c.message("lsoda--  rtol(i1) is r1 .lt. 0.0", 40, 19, 1, 1, i + 1, 0, 1, rtol);
            return illegal_input;
        }
        const double atol = c.atol[i * astep];
        if (!(atol >= 0.0)) {
            c.message("lsoda--  atol(i1) is r1 .lt. 0.0", 40, 20, 1, 1, i + 1, 0, 1, atol);
            return illegal_input;
        }
    }
    return go_on;
}

int set_up_work(Call& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    const bool first = *c.istate == 1;
    const int n = s.n_eq;
    if (first) {
        s.cur_method = c.st.start_stiff ? bdf : adams;
        s.hist_rows = n;
    }
    // A Newton system of the caller's own needs neither the matrix area
    // nor the pivots.
    const bool own_newton = c.st.newton != nullptr;
    const bool band = is_band(a.jac_type);
    const int ml = band ? slot(c.iwork, i_ml) : 0;
    const int mu = band ? slot(c.iwork, i_mu) : 0;
    const WorkLengths len =
        own_newton ? structured_work_lengths(n, s.hist_rows, a.mxordn, a.mxords)
                   : work_lengths(n, s.hist_rows, a.jac_type, ml, mu, a.mxordn, a.mxords);
    s.pos_history = head_length + 1;
    // In 64 bits: for a neq no lrw can hold, the checks below stop the call
    // before the position is used.
    s.pos_newton = static_cast<int>(std::min<long long>(
        head_length + 1 + static_cast<long long>(s.hist_rows) * (a.mxords + 1),
        std::numeric_limits<int>::max()));
    s.pos_newton_int = 1;
    // The lengths are reported even when iwork is too short to run; only a
    // head too short to hold their slots is left alone.
    if (*c.liw >= i_leniw) {
        slot(c.iwork, i_lenrw) = len.lenrw;
        slot(c.iwork, i_leniw) = len.leniw;
    }

    // What the method in force needs now; the rest of lenrw and leniw is
    // needed only after a switch.
    const bool adams_now = s.cur_method == adams;
    const int need_now = adams_now ? len.adams_need : len.bdf_need;
    const long long rwork_now = need_now + 3LL * n;
    const int iwork_now = (adams_now || own_newton) ? head_length : head_length + n;
    if (*c.lrw < rwork_now) {
        if (first) {
            c.message("lsoda--  rwork length needed, lenrw (=i1), exceeds lrw (=i2)", 60, 17,
                      1, 2, len.lenrw, *c.lrw);
            return illegal_input;
        }
        c.message("lsoda--  at current t(=r1), rwork length too small", 50, 206);
        c.message("      to proceed.  the integration was otherwise successful.", 60, 206, 1,
                  0, 0, 0, 1, s.tcur);
        return work_too_short;
    }
    if (*c.liw < iwork_now) {
        if (first) {
            c.message("lsoda--  iwork length needed, leniw (=i1), exceeds liw (=i2)", 60, 18,
                      1, 2, len.leniw, *c.liw);
            return illegal_input;
        }
        c.message("lsoda--  at current t(=r1), iwork length too small", 50, 207);
        c.message("      to proceed.  the integration was otherwise successful.", 60, 207, 1,
                  0, 0, 0, 1, s.tcur);
        return work_too_short;
    }

    s.pos_ewt = std::max(len.adams_need, len.bdf_need) + 1;
    a.rwork_short = 0;
    if (*c.lrw < len.lenrw) {
        // The three vectors follow the area of the method in force instead.
        s.pos_ewt = need_now + 1;
        a.rwork_short = 2;
        c.message("lsoda--  warning.. rwork length is sufficient for now, but", 60, 103);
        c.message("      may not be later.  integration will proceed anyway.", 60, 103);
        c.message("      length needed is lenrw = i1, while lrw = i2.", 50, 103, 1, 2,
                  len.lenrw, *c.lrw);
    }
    s.pos_fsave = s.pos_ewt + n;
    s.pos_corr = s.pos_fsave + n;
    a.iwork_short = 0;
    if (*c.liw < len.leniw) {
        a.iwork_short = 2;
        c.message("lsoda--  warning.. iwork length is sufficient for now, but", 60, 104);
        c.message("      may not be later.  integration will proceed anyway.", 60, 104);
        c.message("      length needed is leniw = i1, while liw = i2.", 50, 104, 1, 2,
                  len.leniw, *c.liw);
    }
    return check_tolerances(c);
}

// The settings that a call with istate 3 hands to the step core.
void restart_settings(const Call& c)
{
    ls0001_block& s = c.s();
    s.start_mode = -1;
    if (s.cur_method == bdf) {
        // The Newton iteration follows a changed jt. The increment word may
        // not have been stored at the switch, if rwork was too short then.
        s.iteration = c.a().jac_type;
        if (c.st.newton == nullptr)
            c.rwork[s.pos_newton - 1] = std::sqrt(s.unit_roundoff);
    }
    // A smaller system leaves stale rows in the unused history columns, and
    // a later order increase would read them.
    if (s.hist_rows != s.n_eq) {
        double* first = c.rwork + (s.pos_history - 1) + s.coef_len * s.hist_rows;
        double* last = c.rwork + (s.pos_history - 1) + (s.max_order + 1) * s.hist_rows;
        if (first < last)
            std::fill(first, last, 0.0);
    }
}

// ---- D. First call -------------------------------------------------------------

// The first step size when none is given, from the tolerance tau, the
// interval's scale w and the weighted size s of f(t0, y0): the classic
// estimate h0 = (tau / (w^-2 + tau^2 s^2))^(1/2) of a first-order step
// whose local error stays near tau, cut to the distance to tout.
int choose_first_step(Call& c)
{
    const ls0001_block& s = c.s();
    const int n = s.n_eq;
    const double u = s.unit_roundoff;
    const double t = *c.t;
    const double tout = *c.tout;
    const double dist = std::fabs(tout - t);
    const double w = std::max(std::fabs(t), std::fabs(tout));
    if (dist < 2.0 * u * w) {
        c.message("lsoda--  tout (=r1) too close to t(=r2) to start integration", 60, 22, 1,
                  0, 0, 0, 2, tout, t);
        return illegal_input;
    }

    double tau = c.rtol[0];
    if (rtol_is_vector(*c.itol)) {
        for (int i = 1; i < n; ++i)
            tau = std::max(tau, c.rtol[i]);
    }
    if (tau <= 0.0) {
        // Pure absolute control: take the relative accuracy it implies.
        const int astep = atol_is_vector(*c.itol) ? 1 : 0;
        const double* y0 = c.w.history;
        for (int i = 0; i < n; ++i) {
            if (y0[i] != 0.0)
                tau = std::max(tau, c.atol[i * astep] / std::fabs(y0[i]));
        }
    }
    tau = std::min(std::max(tau, 100.0 * u), 0.001);

    const double fsize = vmnorm(n, history_column(c.w.history, s.hist_rows, 2), c.w.ewt);
    const double h0 = 1.0 / std::sqrt(1.0 / (tau * w * w) + tau * fsize * fsize);
    c.h0 = std::copysign(std::min(h0, dist), tout - t);
    return go_on;
}

int start_problem(Call& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    const int n = s.n_eq;
    const double t = *c.t;
    const double tout = *c.tout;

    s.unit_roundoff = d1mach(4);
    s.tcur = t;
    s.max_order = s.cur_method == bdf ? a.mxords : a.mxordn;
    a.tswitch = t;
    if (*c.itask == 4 || *c.itask == 5) {
        c.tcrit = slot(c.rwork, r_tcrit);
        if ((tout - t) * (c.tcrit - tout) < 0.0) {
            c.message("lsoda--  itask = 4 or 5 and tcrit (=r1) behind tout (=r2)", 60, 25, 1,
                      0, 0, 0, 2, c.tcrit, tout);
            return illegal_input;
        }
        if (c.h0 != 0.0 && (t + c.h0 - c.tcrit) * c.h0 > 0.0)
            c.h0 = c.tcrit - t;
    }

    s.hu = 0.0;
    s.start_mode = 0;
    s.hnil_count = 0;
    s.nst = 0;
    s.njevals = 0;
    s.rc_limit = 0.3;
    s.nst_at_call = 0;
    s.last_order = 0;
    a.last_method = 0;
    s.iteration = 0;
    if (s.cur_method == bdf) {
        // A stiff start (SolverState::start_stiff) iterates by Newton from
        // the first step; the difference quotients need their increment
        // word, which otherwise the switch to BDF stores.
        s.iteration = a.jac_type;
        if (c.st.newton == nullptr)
            c.w.newton[0] = std::sqrt(s.unit_roundoff);
    }
    s.max_corr_iters = 3;
    s.matrix_interval = 20;
    s.max_conv_fails = 10;

    double* column1 = c.w.history;
    double* column2 = history_column(c.w.history, s.hist_rows, 2);
    c.f(c.neq, c.t, c.y, column2, c.fparam);
    s.nfevals = 1;
    std::copy(c.y, c.y + n, column1);
    s.cur_order = 1;
    s.h = 1.0;

    ewset(n, *c.itol, c.rtol, c.atol, column1, c.w.ewt);
    const int bad = invert_weights(n, c.w.ewt, NanWeight::rejected);
    if (bad != 0) {
        c.message("lsoda--  ewt(i1) is r1 .le. 0.0", 40, 21, 1, 1, bad, 0, 1,
                  c.w.ewt[bad - 1]);
        return illegal_input;
    }
    if (c.h0 == 0.0 && choose_first_step(c) != go_on)
        return illegal_input;

    double h0 = c.h0;
    const double over_hmax = std::fabs(h0) * s.hmax_inv;
    if (over_hmax > 1.0)
        h0 /= over_hmax;
    s.h = h0;
    for (int i = 0; i < n; ++i)
        column2[i] *= h0;
    return go_on;
}

// ---- E. Continuation --------------------------------------------------------------

int interpolate_at_tout(Call& c)
{
    if (intdy(c.st, *c.tout, 0, c.w.history, c.s().hist_rows, c.y) != 0) {
        c.message("lsoda--  trouble from intdy. itask = i1, tout = r1", 50, 27, 1, 1,
                  *c.itask, 0, 1, *c.tout);
        return illegal_input;
    }
    *c.t = *c.tout;
    return success;
}

int return_at(Call& c, double t)
{
    copy_column1(c);
    *c.t = t;
    return success;
}

// Toward tcrit: stop on it once reached, else keep the next step short of it.
int approach_tcrit(Call& c)
{
    if (at_tcrit(c.s(), c.tcrit))
        return return_at(c, c.tcrit);
    if (shorten_to_tcrit(c.s(), c.tcrit))
        note_changed_h(c.s());
    return go_on;
}

int check_tcrit_ahead(const Call& c)
{
    const ls0001_block& s = c.s();
    if ((s.tcur - c.tcrit) * s.h > 0.0) {
        c.message("lsoda--  itask = 4 or 5 and tcrit (=r1) behind tcur (=r2)", 60, 24, 1, 0,
                  0, 0, 2, c.tcrit, s.tcur);
        return illegal_input;
    }
    return go_on;
}

int continue_problem(Call& c)
{
    ls0001_block& s = c.s();
    s.nst_at_call = s.nst;
    const double tout = *c.tout;
    const bool tout_reached = (s.tcur - tout) * s.h >= 0.0;
    switch (*c.itask) {
    case 1:
        return tout_reached ? interpolate_at_tout(c) : go_on;
    case 2:
        return go_on;
    case 3: {
        const double t_back = s.tcur - s.hu * (1.0 + 100.0 * s.unit_roundoff);
        if ((t_back - tout) * s.h > 0.0) {
            c.message("lsoda--  itask = i1 and tout (=r1) behind tcur - hu (= r2)", 60, 23, 1,
                      1, *c.itask, 0, 2, tout, t_back);
            return illegal_input;
        }
        return tout_reached ? return_at(c, s.tcur) : go_on;
    }
    case 4:
        c.tcrit = slot(c.rwork, r_tcrit);
        if (check_tcrit_ahead(c) != go_on)
            return illegal_input;
        if ((c.tcrit - tout) * s.h < 0.0) {
            c.message("lsoda--  itask = 4 or 5 and tcrit (=r1) behind tout (=r2)", 60, 25, 1,
                      0, 0, 0, 2, c.tcrit, tout);
            return illegal_input;
        }
        return tout_reached ? interpolate_at_tout(c) : approach_tcrit(c);
    default:
        c.tcrit = slot(c.rwork, r_tcrit);
        if (check_tcrit_ahead(c) != go_on)
            return illegal_input;
        return approach_tcrit(c);
    }
}

// ---- F. The step loop ----------------------------------------------------------------

// New weights from the solution at tcur, before every step but the first of
// a problem (whose weights start_problem has just formed).
int check_before_step(Call& c)
{
    ls0001_block& s = c.s();
    const lsa001_block& a = c.a();
    if (s.cur_method != a.last_method) {
        // The last step switched to a method whose work area does not fit.
        if (a.rwork_short == 1) {
            c.message("lsoda--  at current t(=r1), rwork length too small", 50, 206);
            c.message("      to proceed.  the integration was otherwise successful.", 60,
                      206, 1, 0, 0, 0, 1, s.tcur);
            return work_too_short;
        }
        if (a.iwork_short == 1) {
            c.message("lsoda--  at current t(=r1), iwork length too small", 50, 207);
            c.message("      to proceed.  the integration was otherwise successful.", 60,
                      207, 1, 0, 0, 0, 1, s.tcur);
            return work_too_short;
        }
    }
    if (s.nst - s.nst_at_call >= s.mxstep) {
        c.message("lsoda--  at current t (=r1), mxstep (=i1) steps", 50, 201);
        c.message("      taken on this call before reaching tout", 50, 201, 1, 1, s.mxstep, 0,
                  1, s.tcur);
        return too_many_steps;
    }
    const int n = s.n_eq;
    if (*c.itol == 1) {
        c.solution_norm = weights_and_norm(n, *c.rtol, *c.atol, c.w.history, c.w.ewt);
        if (c.solution_norm >= 0.0)
            return go_on;
    }
    ewset(n, *c.itol, c.rtol, c.atol, c.w.history, c.w.ewt);
    const int bad = invert_weights(n, c.w.ewt, NanWeight::passed);
    if (bad != 0) {
        c.message("lsoda--  at t (=r1), ewt(i1) has become r2 .le. 0.", 50, 202, 1, 1, bad,
                  0, 2, s.tcur, c.w.ewt[bad - 1]);
        return weight_not_positive;
    }
    return go_on;
}

// Double precision cannot resolve the tolerances once the weighted size of
// the solution times the unit roundoff reaches 0.01; tolsf is the factor by
// which they would have to grow.
int check_accuracy(Call& c)
{
    const ls0001_block& s = c.s();
    const double norm =
        c.solution_norm >= 0.0 ? c.solution_norm : vmnorm(s.n_eq, c.w.history, c.w.ewt);
    c.solution_norm = -1.0;
    double tolsf = s.unit_roundoff * norm;
    if (tolsf <= 0.01)
        return go_on;
    tolsf *= 200.0;
    slot(c.rwork, r_tolsf) = tolsf;
    if (s.nst == 0) {
        c.message("lsoda--  at start of problem, too much accuracy", 50, 26);
        c.message("      requested for precision of machine..  see tolsf (=r1)", 60, 26, 1, 0,
                  0, 0, 1, tolsf);
        return illegal_input;
    }
    c.message("lsoda--  at t (=r1), too much accuracy requested", 50, 203);
    c.message("      for precision of machine..  see tolsf (=r2)", 50, 203, 1, 0, 0, 0, 2,
              s.tcur, tolsf);
    return too_much_accuracy;
}

// The step is taken anyway; the warning only tells that h has fallen below
// the resolution of t.
void warn_step_lost_in_t(const Call& c)
{
    ls0001_block& s = c.s();
    s.hnil_count += 1;
    if (s.hnil_count > s.mxhnil)
        return;
    c.message("lsoda--  warning..internal t (=r1) and h (=r2) are", 50, 101);
    c.message("      such that in the machine, t + h = t on the next step", 60, 101);
    c.message("      (h = step size). solver will continue anyway", 50, 101, 1, 0, 0, 0, 2,
              s.tcur, s.h);
    if (s.hnil_count == s.mxhnil) {
        c.message("lsoda--  above warning has been issued i1 times.", 50, 102);
        c.message("      it will not be issued again for this problem", 50, 102, 1, 1,
                  s.mxhnil);
    }
}

int step_failure(const Call& c)
{
    const ls0001_block& s = c.s();
    int code;
    if (s.step_flag == -1) {
        c.message("lsoda--  at t(=r1) and step size h(=r2), the error", 50, 204);
        c.message("      test failed repeatedly or with abs(h) = hmin", 50, 204, 1, 0, 0, 0, 2,
                  s.tcur, s.h);
        code = error_test_failed;
    } else {
        c.message("lsoda--  at t (=r1) and step size h (=r2), the", 50, 205);
        c.message("      corrector convergence failed repeatedly", 50, 205);
        c.message("      or with abs(h) = hmin", 30, 205, 1, 0, 0, 0, 2, s.tcur, s.h);
        code = corrector_failed;
    }
    slot(c.iwork, i_worst_index) = worst_component(s.n_eq, c.w.corr, c.w.ewt);
    return code;
}

// The step core has switched methods on the step just taken.
void note_switch(const Call& c)
{
    ls0001_block& s = c.s();
    lsa001_block& a = c.a();
    a.tswitch = s.tcur;
    if (s.cur_method == bdf) {
        s.max_order = a.mxords;
        // In a too short rwork the word may lie beyond its end; the call
        // then ends with istate -7 before the Newton area is ever used.
        // A Newton system of the caller's own has no area there: the word
        // belongs to the Adams history then.
        if (s.pos_newton <= *c.lrw && c.st.newton == nullptr)
            c.w.newton[0] = std::sqrt(s.unit_roundoff);
    } else {
        s.max_order = a.mxordn;
    }
    s.start_mode = -1;
    a.rwork_short = std::min(a.rwork_short, 1);
    a.iwork_short = std::min(a.iwork_short, 1);
    if (a.ixpr != 1)
        return;
    if (s.cur_method == bdf)
        c.message("lsoda-- a switch to the bdf (stiff) method has occurred", 60, 105);
    else
        c.message("lsoda-- a switch to the adams (nonstiff) method has occurred", 60, 106);
    c.message("     at t = r1,  tentative step size h = r2,  step nst = i1", 60, 107, 1, 1,
              s.nst, 0, 2, s.tcur, s.h);
}

// tout reached after a step: interpolate there. A refusal ends the call
// with illegal input, and since steps were taken, y and t are those of tcur,
// where the integration stands (the step core has used y as scratch).
int interpolate_after_step(Call& c)
{
    const int code = interpolate_at_tout(c);
    if (code == illegal_input)
        return_at(c, c.s().tcur);
    return code;
}

// After a successful step: is the task done? "Reached" is the sign test
// (tcur - tout) h >= 0, which a step size that has underflowed to 0 passes
// without having moved; intdy then refuses tout, and that refusal is a
// failure (message 27, illegal input) exactly as on a continuing call,
// never a success with a solution that was not computed.
int after_step(Call& c)
{
    const ls0001_block& s = c.s();
    const bool tout_reached = (s.tcur - *c.tout) * s.h >= 0.0;
    switch (*c.itask) {
    case 1:
        return tout_reached ? interpolate_after_step(c) : go_on;
    case 2:
        return return_at(c, s.tcur);
    case 3:
        return tout_reached ? return_at(c, s.tcur) : go_on;
    case 4:
        return tout_reached ? interpolate_after_step(c) : approach_tcrit(c);
    default:
        return return_at(c, at_tcrit(c.s(), c.tcrit) ? c.tcrit : s.tcur);
    }
}

int step_loop(Call& c, bool first_step)
{
    ls0001_block& s = c.s();
    for (;;) {
        if (!first_step) {
            const int code = check_before_step(c);
            if (code != go_on)
                return code;
        }
        first_step = false;
        const int accuracy = check_accuracy(c);
        if (accuracy != go_on)
            return accuracy;
        if (s.tcur + s.h == s.tcur)
            warn_step_lost_in_t(c);

        stoda(c.st, c.neq, c.y, c.w.history, &s.hist_rows, c.w.history, c.w.ewt, c.w.fsave,
              c.w.corr, c.w.newton, c.w.newton_int, c.f, c.jac, nullptr, nullptr, c.fparam);
        if (s.step_flag != 0)
            return step_failure(c);
        s.initialised = 1;
        if (c.st.observer != nullptr)
            c.st.observer->accepted(s.tcur, c.w.history);
        if (s.cur_method != c.a().last_method)
            note_switch(c);
        const int code = after_step(c);
        if (code != go_on)
            return code;
    }
}

// ---- G. Exits ---------------------------------------------------------------------------

void write_outputs(const Call& c)
{
    const ls0001_block& s = c.s();
    const lsa001_block& a = c.a();
    // Only a call ending with istate -7 at its length checks can have
    // arrays too short for the slots.
    if (*c.lrw >= r_tswitch) {
        slot(c.rwork, r_hu) = s.hu;
        slot(c.rwork, r_hnext) = s.h;
        slot(c.rwork, r_tcur) = s.tcur;
        slot(c.rwork, r_tswitch) = a.tswitch;
    }
    if (*c.liw >= i_cur_method) {
        slot(c.iwork, i_nst) = s.nst;
        slot(c.iwork, i_nfevals) = s.nfevals;
        slot(c.iwork, i_njevals) = s.njevals;
        slot(c.iwork, i_last_order) = s.last_order;
        slot(c.iwork, i_cur_order) = s.cur_order;
        slot(c.iwork, i_last_method) = a.last_method;
        slot(c.iwork, i_cur_method) = s.cur_method;
    }
}

void finish(Call& c, int code)
{
    ls0001_block& s = c.s();
    if (code == as_is)
        return;
    if (code == illegal_input) {
        if (s.illegal_count >= max_illegal_calls) {
            c.message("lsoda--  repeated occurrences of illegal input", 50, 302);
            c.message("lsoda--  run aborted.. apparent infinite loop", 50, 303, 2);
            return;
        }
        *c.istate = illegal_input;
        s.illegal_count += 1;
        return;
    }
    if (code != success) {
        // A run failure returns the solution where the integration stands.
        // The areas may not be located yet (istate -7 at the length checks),
        // but the history always starts at pos_history.
        std::copy(c.rwork + (s.pos_history - 1), c.rwork + (s.pos_history - 1) + s.n_eq, c.y);
        *c.t = s.tcur;
    }
    s.illegal_count = 0;
    write_outputs(c);
    *c.istate = code;
}

int run(Call& c)
{
    int code = check_entry(c);
    if (code != go_on)
        return code;
    const bool first = *c.istate == 1;
    if (*c.istate != 2) {
        code = read_inputs(c);
        if (code == go_on)
            code = set_up_work(c);
        if (code != go_on)
            return code;
    }
    c.w = locate_areas(c.s(), c.rwork, c.iwork);
    if (first) {
        code = start_problem(c);
    } else {
        if (*c.istate == 3)
            restart_settings(c);
        code = continue_problem(c);
    }
    if (code != go_on)
        return code;
    return step_loop(c, first);
}

}  // namespace

void lsoda(const SolverState& st, rhs_fn f, int* neq, double* y, double* t, double* tout,
           int* itol, double* rtol, double* atol, int* itask, int* istate, int* iopt,
           double* rwork, int* lrw, int* iwork, int* liw, jac_fn jac, int* jt, double* fparam)
{
    Call c{st, *st.ls, *st.lsa, f, neq, y, t, tout, itol, rtol, atol,
           itask, istate, iopt, rwork, lrw, iwork, liw, jac, jt, fparam};
    finish(c, run(c));
}

void lsoda(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol, double* rtol,
           double* atol, int* itask, int* istate, int* iopt, double* rwork, int* lrw,
           int* iwork, int* liw, jac_fn jac, int* jt, double* fparam)
{
    lsoda(global_solver_state(), f, neq, y, t, tout, itol, rtol, atol, itask, istate, iopt,
          rwork, lrw, iwork, liw, jac, jt, fparam);
}

}  // namespace tovi
