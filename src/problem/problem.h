// The likelihood problem of data that count every species exactly: built
// once from R, then evaluated at any number of parameter points, on worker
// threads when there are several.
//
// Nothing in this folder but entry.cpp and point_results.cpp includes an R
// header, and no code a worker runs calls the host layer: a worker's
// failures, notes and solver messages are collected in its outcome and
// handed to R by the R thread once every worker has been joined. No GSL
// either: GSL's error handler is process-wide, so the density here is a
// Cholesky factorisation of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lna/input_pieces.h"
#include "lna/lna.h"
#include "lna/lna_integration.h"
#include "problem/degenerate_normal.h"
#include "problem/evaluation.h"

namespace tovi {

// One independent series, or a piece of one: nrows rows, each a time and
// the counts of the n species, and the constants of the series (the totals
// of a model's conservation laws), which follow the npar parameters of a
// point in the model's parameter array. A view: the values are the
// caller's (R vectors that the problem's external pointer keeps), read in
// place and never copied, so that a problem holds its data once whatever
// its number of rows. Row k of the view is row first + k of the series:
// its time is times[(first + k) * row_step] and the count of species j is
// counts[(first + k) * row_step + species_column[j] * column_step], with
// the problem's species_column. R's time vector and matrix of counts (a
// column a species) have row_step 1 and column_step the series' rows; the
// rows of stride doubles of the library's entry points (the time, then the
// counts) have times = data, counts = data + 1, row_step stride and
// column_step 1.
struct ObservedSeries {
    const double* times = nullptr;
    const double* counts = nullptr;
    std::ptrdiff_t row_step = 1;
    std::ptrdiff_t column_step = 1;
    std::ptrdiff_t first = 0;
    int nrows = 0;
    const double* constants = nullptr;  // nconstant values; null when there are none
    // The series' inputs (input_pieces.h), whose numbers follow the
    // constants in the model's parameters; null for a model without inputs.
    const InputPieces* inputs = nullptr;

    // The series of nrows rows of stride doubles at data.
    static ObservedSeries rows_of(const double* data, int nrows, int stride);
};

// The work of one normal log-density of dimension n, sized once.
struct DensityScratch {
    explicit DensityScratch(int n);

    int n;
    std::vector<double> sigma;  // n x n covariance, row-major, both triangles
    std::vector<double> x;      // observation
    std::vector<double> mean;   // predicted mean
    DegenerateNormal normal;    // the factorisation and its findings
};

// log N(x; mean, sigma) on the scratch's x, mean and sigma (which are left
// as they are), by the rule of degenerate_normal.h that the observation
// filter follows: a direction whose variance is zero to the resolution
// leaves the density when the observation meets its prediction and makes
// the term -Inf when it contradicts it. A covariance that is not positive
// semi-definite beyond the resolution, or a state that is not finite,
// gives NaN.
double log_density(DensityScratch& work, const VarianceResolution& resolution);

// The normal log-density formula for a covariance of full rank, as the
// native likelihood contracts score (DegenerateNormal::score_full_rank()):
// NaN when sigma is singular to rounding or its determinant is below zero.
// Equal to log_density() to rounding wherever the covariance is positive
// definite beyond the resolution.
double log_density_full_rank(DensityScratch& work);

// Why the term just computed on work is not a number or is -Inf, in the
// words of the library's note on undefined terms ("likelihood: the LNA
// covariance at t = ... is not positive definite ..."), for the interval
// from t_from to t_to.
std::string explain_undefined_term(const DensityScratch& work, double t_from, double t_to);

// One interval's LNA state, to be advanced in place from t_from to t_to.
struct IntervalState {
    double* y;
    double t_from;
    double t_to;
};

struct LikelihoodProblem;
struct EvaluationWorker;

// Advances every state of the group from its own start to its own end with
// the problem's model and tolerances at the worker's parameters, on the
// worker's records. The states are independent of one another. With the
// model's analytic Jacobian they are integrated in the block structure of
// the LNA system, and on a small system neighbours in the group whose
// intervals have one length share one solver run, stacked (see series.cpp);
// otherwise each is one dense solver run. A solver failure throws
// tovi::Error; the solver's messages are added to
// worker.integration.solver.messages.
void advance_intervals(const LikelihoodProblem& problem, EvaluationWorker& worker,
                       IntervalState* group, int count, const StopCheck& stop);

// Stacking pays where the solver's cost per step, not the model, dominates:
// for two or three species a step of one interval is mostly bookkeeping
// that a stack of them shares (a third off the bundled example's
// likelihood). Beyond that the stack gains nothing, and it makes every
// interval take the steps of the most demanding one: at trial points far
// out, where a single interval fails after the solver's step limit, a
// stack of them fails only after all of them have taken those steps.
constexpr int largest_stacked_neq = 12;

// The most intervals advanced as one group: bounds the states a worker
// keeps, and how long a group runs between two looks at the stop check.
// A small system's group is one stacked solver run, whose steps are chosen
// for its worst interval: on the bundled example, groups of 12 took 10 %
// less time than groups of 32 or 64.
constexpr int interval_group_size = 12;

// The most pieces of one series: bounds what a point's evaluation keeps
// (an outcome of about 100 bytes per piece; the Hessian of p parameters
// evaluates 2 p^2 points at once) whatever the length of the series, and
// leaves 16 pieces a thread to share among 16 threads. Series of up to
// 3,072 intervals (512 for a large system) are cut into pieces of one
// group, as they were before there was a bound.
constexpr int most_pieces_per_series = 256;

// What one worker keeps from evaluation to evaluation.
struct EvaluationWorker {
    // structured: the problem's LNA is integrated with its analytic
    // Jacobian, so the dense solver work is not needed.
    // npar counts the parameters of the model, the series' constants with
    // them.
    EvaluationWorker(int n, int neq, int npar, bool structured);

    IntegrationRecord integration;    // dense runs, and every run's messages
    LnaIntegrationRecord structured;  // runs with the analytic Jacobian
    DensityScratch density;
    std::vector<double> states;  // interval_group_size states of neq values
    std::vector<IntervalState> group;
    std::vector<double> theta;  // the point's parameters, the series' constants, its inputs
    std::vector<double> row;    // the counts of one row, n
    // The inputs of the series being evaluated, null without inputs; their
    // numbers go to theta after the constants.
    const InputPieces* inputs = nullptr;
};

// How a term treats a covariance that is not positive definite: as a
// prediction without variance in some directions (log_density), the R
// layer's rule; or by the formula of the native contracts
// (log_density_full_rank), which is NaN for a singular covariance or one
// whose determinant is below zero.
enum class CovarianceRule {
    degenerate,
    full_rank
};

struct LikelihoodProblem {
    int n = 0;                        // species
    int neq = 0;                      // LNA state values, n(n+5)/2
    int npar = 0;                     // parameters of a point
    int nconstant = 0;                // constants of every series, after them in the model's parameters
    int ninput = 0;                   // numbers of the inputs' pieces, after the constants
    std::vector<InputPieces> inputs;  // one per data series when the model has inputs
    // The column of each of the n species among a series' counts (see
    // ObservedSeries); empty: species j is column j.
    std::vector<int> species_column;
    int method = 0;       // likelihood method code (0, 1, 3 or 4)
    int system_size = 1;  // Omega
    double rtol = 0.0;
    double atol = 0.0;
    deriv_fn deriv = nullptr;
    lna_jacobian_fn jacobian = nullptr;  // null when the model has none
    // The model's equations do not read the time (with inputs: within a
    // piece of them), so that intervals of one length may share a run.
    bool autonomous = false;
    CovarianceRule covariance = CovarianceRule::degenerate;
    // The data's series, cut into pieces: under the restarting methods every
    // interval is scored on its own, so a series is cut into runs of
    // consecutive intervals (a piece's last row is the next one's first),
    // which workers take up on their own, and one long series keeps every
    // thread busy. How a series is cut depends on the problem only, never
    // on the number of threads. Series s of the data is pieces
    // [first_piece[s], first_piece[s + 1]). A piece is a view into its
    // series' rows. A point keeps an outcome per piece, so a series has at
    // most most_pieces_per_series of them: past that its pieces grow with it
    // (by whole groups of intervals, so that every interval is advanced in
    // the same group as in shorter pieces).
    std::vector<ObservedSeries> series;
    std::vector<int> first_piece;

    // Cuts the series into pieces as above and fills first_piece.
    void cut_into_pieces(const std::vector<ObservedSeries>& data_series);

    // The intervals of all series, and the solver steps the evaluation of
    // one point may take over all of them (-1: no budget), shared out over
    // the pieces by their intervals (piece_budget).
    long long intervals = 0;
    long long max_steps = -1;
    long long piece_budget(const ObservedSeries& piece) const;

    // The time one piece of work (a piece of a series at one point) took in
    // the last evaluation, or -1 before the first: threads are started only
    // where the work will repay starting them.
    double seconds_per_item = -1.0;

    // Kept between evaluations, so that a warm problem allocates nothing.
    std::vector<std::unique_ptr<EvaluationWorker>> workers;
    std::vector<SeriesOutcome> outcomes;
    // The lines of a failing point, while they are handed to R: kept here
    // rather than in the entry point's frame, which an R error may leave.
    std::vector<std::string> failure_text;
    bool busy = false;  // an evaluation is running

    // At least count workers.
    void reserve_workers(int count);
};

// The log-likelihood of one piece of a series (see LikelihoodProblem) at the
// natural-scale parameters theta (npar values), on the worker's work. Never throws but for RUnwind (an
// interrupt on the R thread) and EvaluationStopped: every failure is
// written into outcome. Under codes 0, 1 and 3 the intervals before
// first_interval are neither integrated nor scored (a native caller's one
// interval of a series); code 4 carries its state through every interval
// and scores them all.
void evaluate_series(const LikelihoodProblem& problem, const ObservedSeries& series,
                     const double* theta, EvaluationWorker& worker, const StopCheck& stop,
                     SeriesOutcome& outcome, int first_interval = 0);

// Evaluates every series at each of the points (npar x count values, point
// after point) with run_work (evaluation.h), leaving the results in
// problem.outcomes, piece after piece for each point.
void evaluate_points(LikelihoodProblem& problem, const double* points, int count, int threads);

// Text for the message of a log-likelihood that is not a number.
extern const char* const undefined_loglik_message;

}  // namespace tovi
