// The initial-value solver: calling contract, state blocks and routines.
//
// Every solver routine exists twice. The internal one, declared here in
// namespace tovi, is what the library itself calls. The exported one, with
// the same name followed by an underscore and every argument passed by
// address, is a thin boundary (src/solver/exports.cpp) for native callers and
// R's .C(). Internal code never calls the exported names: some of them
// (d1mach_, the BLAS routines) also exist in libR, and a call through the
// exported name could bind to that copy instead of ours.
//
// Arrays follow the solver's convention: positions are counted from 1 in the
// documentation, matrices are stored by columns, and all work space belongs
// to the caller. Nothing here allocates, except a private record's message
// log when a message is written and its copy of the initial state
// (run_with_stiff_restart), which grows to the largest system met.
//
// The solver's state is a record (tovi::SolverState) handed to the driver,
// the step core, the stiffness test, the Newton routines and dense output.
// The exported routines, and the internal overloads without a state
// argument, bind the process-wide blocks ls0001_, lsa001_ and eh0001_; an
// internal user that holds a tovi::SolverRecord of its own runs on that
// record instead, and runs on different records share nothing, so they may
// proceed on different threads at the same time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "solver/outcome.h"

extern "C" {

// The derivative function f(t, y): fills ydot[0..neq-1]. fparam is handed
// through unchanged from the caller of lsoda_.
typedef void (*rhs_fn)(int* neq, double* t, double* y, double* ydot, double* fparam);

// The Jacobian function for jt 1 and 4: stores df_i/dy_j into the zeroed
// array pd with leading dimension *nrowpd (band layout for jt 4).
typedef void (*jac_fn)(int* neq, double* t, double* y, int* ml, int* mu, double* pd,
                       int* nrowpd);

// The Newton-matrix routine handed to the step core (prja).
typedef void (*matrix_fn)(int* neq, double* y, double* yh, int* nyh, double* ewt,
                          double* ftem, double* savf, double* wm, int* iwm, rhs_fn f,
                          jac_fn jac, double* fparam);

// The linear-solve routine handed to the step core (solsy).
typedef void (*solve_fn)(double* wm, int* iwm, double* x, double* tem);

// Persistent state of the solver and its step core. The field order is part
// of the exported layout of ls0001_.
struct ls0001_block {
    double conv_const;          // corrector convergence constant 0.5/(cur_order + 2)
    double conv_rate;           // estimated corrector convergence rate
    double coef[13];            // l_1 .. l_13 of the method and order in force
    double coef_table[12][13];  // [q-1][i-1]: coefficient i of order q
    double h_last;              // h at the end of the last step-core call
    double growth_max;          // largest allowed step growth ratio
    double test_table[12][3];   // [q-1][k-1]: test constant k of order q
    double rc_limit;            // re-evaluate the matrix when |rc_ratio - 1| exceeds this
    double coef0;               // l_1 as used in I - h*coef0*J
    double h;                   // current signed step size
    double hmin;                // minimum |h|
    double hmax_inv;            // 1/hmax, 0 when unlimited
    double hu;                  // step size of the last successful step
    double rc_ratio;            // h*coef0 relative to its value at the last matrix evaluation
    double tcur;                // internal t, where the history array is centred
    double unit_roundoff;       // d1mach(4)
    int illegal_count;          // consecutive calls ending with illegal input
    int initialised;            // 1 once a first call has completed a step
    int pos_history;            // 1-based start positions in rwork / iwork
    int pos_ewt;
    int pos_corr;
    int pos_fsave;
    int pos_newton;
    int pos_newton_int;
    int mxstep;           // maximum steps per call
    int mxhnil;           // maximum number of "t + h = t" warnings
    int hnil_count;       // "t + h = t" occurrences for this problem
    int same_t_count;     // consecutive first calls with tout = t
    int nst_at_call;      // nst at the start of the current call
    int hist_rows;        // row count of the history array
    int order_wait;       // steps before an order change is considered
    int matrix_update;    // > 0: re-evaluate the Newton matrix before correcting
    int coef_len_max;     // max_order + 1
    int order_rows;       // cur_order * hist_rows
    int nst_at_matrix;    // nst at the last Newton matrix evaluation
    int matrix_error;     // 1 when the last Newton matrix was singular
    int jac_current;      // 1 when the matrix was evaluated during this step
    int start_mode;       // 0 first step, 1 continue, -1 settings changed, -2 only h changed
    int step_flag;        // 0 success, -1 error test failed, -2 corrector failed
    int coef_len;         // cur_order + 1
    int cur_method;       // 1 Adams, 2 BDF
    int iteration;        // 0 functional, else the jt in force (Newton)
    int max_order;        // mxordn or mxords, whichever belongs to cur_method
    int max_corr_iters;   // corrector iterations per attempt (3)
    int matrix_interval;  // steps between forced matrix evaluations (20)
    int max_conv_fails;   // corrector failures allowed in one step (10)
    int n_eq;             // neq of the current call
    int cur_order;        // order in force
    int nst;              // steps taken
    int nfevals;          // rhs calls
    int njevals;          // Newton matrix evaluations
    int last_order;       // order of the last successful step
};

// Persistent state of the stiffness detection and method switching.
struct lsa001_block {
    double tswitch;             // t at the last method switch
    double lipschitz_est;       // largest Lipschitz estimate since the last order evaluation
    double lipschitz_last;      // latest nonzero Lipschitz estimate
    double switch_ratio;        // a switch must promise this factor of larger step (5)
    double adams_err_coef[12];  // error constant of each Adams order
    double bdf_err_coef[5];     // error constant of each BDF order
    double matrix_norm;         // weighted norm of the last Jacobian
    int rwork_short;            // 0 fits both methods, 2 fits the method in force, 1 failure due
    int iwork_short;            // the same for iwork
    int ixpr;                   // print switch notes
    int switch_wait;            // steps before a method switch is considered
    int hlimited_flag;          // 1 when the last Adams step change was cut to the stability limit
    int jac_type;               // jt of the problem
    int last_method;            // method of the last successful step (0 before the first)
    int mxordn;                 // maximum Adams order
    int mxords;                 // maximum BDF order
};

// Message settings.
struct eh0001_block {
    int print_flag;  // 0 suppresses all message output
    int print_unit;  // output unit number (6: the console)
};

extern ls0001_block ls0001_;
extern lsa001_block lsa001_;
extern eh0001_block eh0001_;

// The exported routines (src/solver/exports.cpp).
void lsoda_(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol, double* rtol,
            double* atol, int* itask, int* istate, int* iopt, double* rwork, int* lrw,
            int* iwork, int* liw, jac_fn jac, int* jt, double* fparam);
void stoda_(int* neq, double* y, double* yh, int* nyh, double* yh1, double* ewt,
            double* savf, double* acor, double* wm, int* iwm, rhs_fn f, jac_fn jac,
            matrix_fn pjac, solve_fn slvs, double* fparam);
void prja_(int* neq, double* y, double* yh, int* nyh, double* ewt, double* ftem,
           double* savf, double* wm, int* iwm, rhs_fn f, jac_fn jac, double* fparam);
void solsy_(double* wm, int* iwm, double* x, double* tem);
void cfode_(int* meth, double* elco, double* tesco);
void ewset_(int* n, int* itol, double* rtol, double* atol, double* ycur, double* ewt);
double vmnorm_(int* n, double* v, double* w);
double fnorm_(int* n, double* a, double* w);
double bnorm_(int* n, double* a, int* nra, int* ml, int* mu, double* w);
void intdy_(double* t, int* k, double* yh, int* nyh, double* dky, int* iflag);
void dgefa_(double* a, int* lda, int* n, int* ipvt, int* info);
void dgesl_(double* a, int* lda, int* n, int* ipvt, double* b, int* job);
void dgbfa_(double* abd, int* lda, int* n, int* ml, int* mu, int* ipvt, int* info);
void dgbsl_(double* abd, int* lda, int* n, int* ml, int* mu, int* ipvt, double* b, int* job);
void xerrwx_(char* msg, int* nmes, int* nerr, int* level, int* ni, int* i1, int* i2, int* nr,
             double* r1, double* r2);
double d1mach_(int* i);
void i1mcry_(int* a, int* a1, int* b, int* c, int* d);

}  // extern "C"

namespace tovi {

// ---- The state record ---------------------------------------------------------

// A Newton system of the caller's own: the stiff corrector's matrix
// P = I - gamma*J formed, factored and solved in whatever structure the
// problem has, instead of the dense or band matrix of prja/solsy in rwork.
// Internal callers only; see SolverState::newton.
class NewtonSystem {
public:
    virtual ~NewtonSystem() = default;

    // Forms and factors P = I - gamma*J for the Jacobian J at (t, y), the
    // predicted point, and stores in *jacobian_norm the weighted norm of J
    // consistent with vmnorm, as fnorm gives it for the dense J (ewt holds
    // the reciprocal weights). Returns false when P is singular; solve is
    // not called then. y is the solver's scratch copy of the prediction and
    // must be left unchanged.
    virtual bool factor(double t, double* y, double gamma, const double* ewt,
                        double* jacobian_norm) = 0;

    // Overwrites x with P^-1 x for the last successful factor.
    virtual void solve(double* x) = 0;
};

// Who sees each step the solver accepts: the time it reached and the
// solution there (the first column of the history array, neq values).
// Internal callers only; see SolverState::observer. It may throw to end the
// run.
class StepObserver {
public:
    virtual ~StepObserver() = default;
    virtual void accepted(double t, const double* y) = 0;
};

// Where one run of the solver keeps its state: the two persistent blocks,
// the message settings, and where its messages go. With log null every
// message goes to the console as it is written (the process-wide binding);
// otherwise the messages are appended to *log as data, and the owner of the
// record reports them, from the R thread, once the run is over.
//
// With newton set, the step core forms and solves its Newton matrix through
// it (the jt of the call must still be legal, but its Jacobian routine and
// band widths are not used), and the driver keeps no Newton area in rwork
// or pivots in iwork: see structured_work_lengths. The exported routines
// and the process-wide binding never set it.
struct SolverState {
    ls0001_block* ls;
    lsa001_block* lsa;
    eh0001_block* settings;
    std::vector<SolverMessage>* log;
    NewtonSystem* newton = nullptr;
    // The step core takes the weighted norm of the corrector's changes in
    // the passes that form them, instead of a pass of vmnorm each: the same
    // values, fewer passes over the state. On in the process-wide binding
    // and in every record; a state made by hand has it off.
    bool fused_norms = false;
    // The first step of a problem (istate 1) is taken by BDF with the
    // Newton iteration of the call's jt, instead of by Adams with
    // functional iteration; the stiffness test may switch to Adams later,
    // as after any switch. Set by the integrations for their one restart
    // after a failed non-stiff start (see run_with_stiff_restart); off in
    // the exported routines.
    bool start_stiff = false;
    // Told of every accepted step when set; the exported routines and the
    // process-wide binding never set it.
    StepObserver* observer = nullptr;
};

// The process-wide blocks ls0001_, lsa001_, eh0001_, messages to the console.
SolverState global_solver_state();

// A solver state of its own: blocks as at load (a first call initialises
// what it needs), messages printed as by default, collected in messages.
struct SolverRecord {
    ls0001_block ls{};
    lsa001_block lsa{};
    eh0001_block settings{1, 6};
    std::vector<SolverMessage> messages;

    // Steps and right-hand-side calls of every run since the record was
    // made (both attempts of a restarted run).
    long long steps = 0;
    long long rhs_calls = 0;
    // The steps the runs of the current evaluation may still take, or -1
    // for no budget: each run may take at most that many (the solver's own
    // limit, 8500 a run, where it is larger), and a run stopped by it fails
    // as over the budget (see FailedRun). Set by the owner of the record
    // before an evaluation; the runs count it down.
    long long step_budget = -1;

    // The solver's step limit for the next run (its optional input mxstep),
    // or 0 for its default.
    int step_limit() const;

    // Runs since the record was made that started again in the stiff
    // method after their non-stiff start had failed, and whether the last
    // run did (see run_with_stiff_restart).
    long long stiff_restarts = 0;
    bool last_run_restarted = false;
    std::vector<double> start_state;  // the initial state of the last run

    SolverState state()
    {
        return {&ls, &lsa, &settings, &messages, nullptr, true, false, nullptr};
    }
};

// Writes the collected messages of a record to the console, oldest first,
// and forgets them; only ever called on the R thread. Messages that the
// console refuses halfway (an interrupt) are forgotten as well. While the
// console is captured, the messages are also kept as data for the R layer
// (take_captured_messages), as is every message the process-wide binding
// prints then.
void report_solver_messages(std::vector<SolverMessage>& log);

// The messages kept while the console was captured, oldest first, and how
// many more were left out (beyond the first 5000); forgets them. R thread
// only.
std::vector<SolverMessage> take_captured_messages(long long& dropped);

// ---- Driver and step core -------------------------------------------------

// The solver: the contract of lsoda_, arguments by address.
void lsoda(const SolverState& st, rhs_fn f, int* neq, double* y, double* t, double* tout,
           int* itol, double* rtol, double* atol, int* itask, int* istate, int* iopt,
           double* rwork, int* lrw, int* iwork, int* liw, jac_fn jac, int* jt, double* fparam);
void lsoda(rhs_fn f, int* neq, double* y, double* t, double* tout, int* itol, double* rtol,
           double* atol, int* itask, int* istate, int* iopt, double* rwork, int* lrw,
           int* iwork, int* liw, jac_fn jac, int* jt, double* fparam);

// One step of the method in force. yh is the history array (nyh rows by up to
// 13 columns), yh1 the same storage seen as one vector. pjac and slvs are
// the Newton routines; null stands for prja and solsy on the same state.
void stoda(const SolverState& st, int* neq, double* y, double* yh, int* nyh, double* yh1,
           double* ewt, double* savf, double* acor, double* wm, int* iwm, rhs_fn f,
           jac_fn jac, matrix_fn pjac, solve_fn slvs, double* fparam);
void stoda(int* neq, double* y, double* yh, int* nyh, double* yh1, double* ewt,
           double* savf, double* acor, double* wm, int* iwm, rhs_fn f, jac_fn jac,
           matrix_fn pjac, solve_fn slvs, double* fparam);

// The stiffness test after a successful step. err_ratio is the step's error
// ratio E, pred_norm the norm P of the predicted solution and ewt the
// reciprocal error weights of the norms. On a switch it sets the new method,
// order and iteration kind in the state blocks, stores the step ratio in
// *step_ratio and returns true; the step core then changes the step size by
// that ratio.
bool stiffness_test(const SolverState& st, double err_ratio, double pred_norm, const double* yh,
                    int nyh, const double* ewt, double* step_ratio);
bool stiffness_test(double err_ratio, double pred_norm, const double* yh, int nyh,
                    const double* ewt, double* step_ratio);

// ---- Newton matrix and linear solve ----------------------------------------

// Forms and factors P = I - h*coef0*J at the predicted point (matrix_fn).
void prja(const SolverState& st, int* neq, double* y, double* yh, int* nyh, double* ewt,
          double* ftem, double* savf, double* wm, int* iwm, rhs_fn f, jac_fn jac,
          double* fparam);
void prja(int* neq, double* y, double* yh, int* nyh, double* ewt, double* ftem,
          double* savf, double* wm, int* iwm, rhs_fn f, jac_fn jac, double* fparam);

// Overwrites x with P^-1 x using the factors left by prja (solve_fn).
void solsy(const SolverState& st, double* wm, int* iwm, double* x, double* tem);
void solsy(double* wm, int* iwm, double* x, double* tem);

// The step core's matrix evaluation on st.newton: factors P at the
// predicted point y with the bookkeeping of prja (njevals, matrix_error,
// jac_current and the Jacobian norm of the stiffness test).
void factor_newton_system(const SolverState& st, double* y, const double* ewt);

// ---- Coefficients, weights and norms ----------------------------------------

// Fills the 13 x 12 coefficient table and the 3 x 12 test table (both by
// columns) of family meth: 1 Adams, 2 BDF.
void cfode(int meth, double* elco, double* tesco);

// Writes the same entries with the same values as cfode, copied from tables
// computed once per process. The step core loads the tables this way at
// every first step and method switch.
void load_family_tables(int meth, double* elco, double* tesco);

// ewt_i = rtol_i*|ycur_i| + atol_i, with scalar or vector tolerances per itol.
void ewset(int n, int itol, const double* rtol, const double* atol, const double* ycur,
           double* ewt);

// max_i |v_i| * w_i; terms that are not numbers are passed over.
double vmnorm(int n, const double* v, const double* w);

// The matrix norm consistent with vmnorm, full and band storage.
double fnorm(int n, const double* a, const double* w);
double bnorm(int n, const double* a, int ld, int ml, int mu, const double* w);

// ---- Dense output -----------------------------------------------------------

// The k-th derivative at t of the polynomial held in the history array.
// Returns 0, -1 (illegal k) or -2 (t outside the last step).
int intdy(const SolverState& st, double t, int k, const double* yh, int nyh, double* dky);
int intdy(double t, int k, const double* yh, int nyh, double* dky);

// ---- LU factorisation, dense and banded ---------------------------------------

// Return info: 0, or the largest k whose pivot is exactly zero.
int dgefa(double* a, int lda, int n, int* ipvt);
void dgesl(const double* a, int lda, int n, const int* ipvt, double* b, int job);
int dgbfa(double* abd, int lda, int n, int ml, int mu, int* ipvt);
void dgbsl(const double* abd, int lda, int n, int ml, int mu, const int* ipvt, double* b,
           int job);

// ---- Messages and machine constants -------------------------------------------

// Prints one diagnostic: the text (read in groups of 4 characters, so padded
// by the caller), then up to two integer and two real values. Level 2 ends
// the current call by throwing tovi::Error.
void xerrwx(const SolverState& st, const char* msg, int nmes, int nerr, int level, int ni,
            int i1, int i2, int nr, double r1, double r2);
void xerrwx(const char* msg, int nmes, int nerr, int level, int ni, int i1, int i2, int nr,
            double r1, double r2);

// xerrwx for a text given without padding: pads it with blanks to nmes
// characters first. Every message of the solver goes through here.
void solver_message(const SolverState& st, const char* text, int nmes, int nerr, int level = 1,
                    int ni = 0, int i1 = 0, int i2 = 0, int nr = 0, double r1 = 0.0,
                    double r2 = 0.0);
void solver_message(const char* text, int nmes, int nerr, int level = 1, int ni = 0,
                    int i1 = 0, int i2 = 0, int nr = 0, double r1 = 0.0, double r2 = 0.0);

// Machine constants of IEEE doubles, index 1 to 5; any other index warns
// through R's rwarn_ and ends the call.
double d1mach(int i);

// a1 = b*2^24 + c, a = a1*2^24 + d in wrapping 32-bit arithmetic.
void i1mcry(int* a, int* a1, int b, int c, int d);

// ---- Work-array lengths -------------------------------------------------------

// The lengths the solver needs (documented with lsoda_): n equations, a
// history of hist_rows rows, jt and the band widths, and the order limits.
struct WorkLengths {
    int newton_area;  // M
    int adams_need;   // N_A
    int bdf_need;     // N_B
    int lenrw;        // max(N_A, N_B) + 3n
    int leniw;        // 20 + n
};
WorkLengths work_lengths(int n, int hist_rows, int jt, int ml, int mu, int mxordn, int mxords);

// The same for a run with a Newton system of its own (SolverState::newton):
// no Newton area and no pivots, so newton_area is 0, N_B = 20 + (mxords +
// 1) hist_rows and leniw = 20.
WorkLengths structured_work_lengths(int n, int hist_rows, int mxordn, int mxords);

// ---- Restart after a failed start ------------------------------------------------

// True when a run on st with istate 1 ended with istate -5 on its very first
// step (no step succeeded) in the non-stiff method: functional iteration
// could not converge even with h cut to the limit, which is what a problem
// whose fastest scale lies far below any step the start may take looks like.
bool failed_nonstiff_start(const SolverState& st, int istate);

// Appends to the record's message log the note that the run from t_start
// restarted in the stiff method after its first Adams step had failed with
// step size h_failed, in the layout of the solver's messages.
void note_stiff_restart(SolverRecord& record, double t_start, double h_failed);

// Adds the steps and right-hand-side calls of the run just made on state
// to the record's counts, and takes the steps from its step budget.
void count_run(SolverRecord& record, const SolverState& state);

// One solver run of the state y (neq values) that may start twice.
// attempt(state) makes one complete run from y, with istate 1, on cleared
// work arrays and from the caller's initial t, and returns its istate. When
// that run fails as failed_nonstiff_start says, its messages are dropped,
// the restart is noted, y is restored to the initial state (kept in
// record.start_state), and attempt runs once more with state.start_stiff
// set; whatever that run returns is the result. record.stiff_restarts and
// last_run_restarted tell the caller what happened; the record's counts
// hold the steps of both attempts (count_run).
template <typename Attempt>
int run_with_stiff_restart(SolverRecord& record, SolverState state, double* y, int neq,
                           Attempt&& attempt)
{
    record.last_run_restarted = false;
    const std::size_t lines_before = record.messages.size();
    if (neq > 0)
        record.start_state.assign(y, y + neq);
    state.start_stiff = false;
    const auto counted = [&](const SolverState& run_state) {
        const int result = attempt(run_state);
        count_run(record, run_state);
        return result;
    };
    const int istate = counted(state);
    if (!failed_nonstiff_start(state, istate))
        return istate;
    const double t_failed = state.ls->tcur;
    const double h_failed = state.ls->h;
    std::copy(record.start_state.begin(), record.start_state.end(), y);
    record.messages.resize(lines_before);
    note_stiff_restart(record, t_failed, h_failed);
    record.last_run_restarted = true;
    record.stiff_restarts += 1;
    state.start_stiff = true;
    return counted(state);
}

// Ends a run that did not reach t_asked: leaves its facts for the caller
// (remember_failed_run, outcome.h) and throws tovi::Error with the
// integrations' contract text, "error istate = N\n" and the line "the
// integration from t = A stopped at t = B and did not reach t = C" for a
// failure (istate <= 0), or, for a success away from t_asked (at t_now),
// "<who>: the solver reported success at t = ..., but t = ... was asked
// for (...)". A run stopped by the record's spent step budget is marked
// over_budget.
[[noreturn]] void fail_run(const SolverRecord& record, int istate, double t_start,
                           double t_reached, double t_now, double t_asked, const char* who);

// ---- Repeat guards -----------------------------------------------------------------

// Forgets the consecutive calls counted by the repeat guards (tout = t on a
// first call, illegal input). The solver counts across calls; the R entry
// points call this when they begin, so that the guards count within one R
// call and no result depends on what earlier calls did. Without a state: the
// process-wide blocks.
void reset_repeat_guards(const SolverState& st);
void reset_repeat_guards();

// ---- Indexing helpers -----------------------------------------------------------

// Column j (1-based) of the history array with nyh rows.
inline double* history_column(double* yh, int nyh, int j) { return yh + (j - 1) * nyh; }
inline const double* history_column(const double* yh, int nyh, int j)
{
    return yh + (j - 1) * nyh;
}

// coef_table(i, q) and test_table(k, q) of a state block, 1-based; without
// a block, those of ls0001_.
inline double& coef_table(ls0001_block& s, int i, int q) { return s.coef_table[q - 1][i - 1]; }
inline double& test_table(ls0001_block& s, int k, int q) { return s.test_table[q - 1][k - 1]; }
inline double& coef_table(int i, int q) { return coef_table(ls0001_, i, q); }
inline double& test_table(int k, int q) { return test_table(ls0001_, k, q); }

}  // namespace tovi
