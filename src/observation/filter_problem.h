// The filter's likelihood problem: the observed series of a problem of
// kind "filter", read where R keeps them, scored by the LNA filter at many
// parameter points at once, every (point, series) pair a piece of work on
// the worker threads of evaluation.h.
//
// R computes what depends on a point beyond the rates (the measurement
// noise, and the start state of each series with the log-density of its
// first row) and hands it over with the points; the workers run the
// interval loop. A model with conservation laws also takes, for every
// series of every point, constants after the rates in its parameters (the
// totals of its laws) and an offset of the observations (what the totals
// contribute to them, y = P x + offset + e). Nothing here includes an R header or calls the host layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lna/input_pieces.h"
#include "lna/lna_integration.h"
#include "observation/filter.h"
#include "problem/evaluation.h"

namespace tovi {

// One series: T times and the T x q observations (NaN where missing), a
// view of the caller's values (R vectors that the problem's external
// pointer keeps), read in place and never copied.
struct FilterSeries {
    const double* times = nullptr;
    int ntimes = 0;
    const double* observations = nullptr;
    // The series' inputs (input_pieces.h), empty for a model without
    // inputs; their numbers follow the constants in the model's parameters.
    InputPieces inputs;
};

// What one worker keeps from evaluation to evaluation.
struct FilterWorker {
    // structured: the intervals are integrated with the analytic Jacobian,
    // so the dense solver's work is not needed.
    // npar counts the model's parameters, the series' constants with them.
    FilterWorker(int n, int q, int npar, bool structured);

    IntegrationRecord integration;
    LnaIntegrationRecord structured;
    FilterScratch scratch;
    std::vector<double> theta;  // the point's rates, then the series' constants
};

// The per-point inputs of one evaluation of count points, S series each;
// every pointer points into an R vector of the length given.
struct FilterPoints {
    const double* rates;         // npar x count
    const double* sigma;         // q x count, the measurement standard deviations
    const double* start_loglik;  // S x count, the log-density of each first row
    const double* start_mean;    // n x S x count, the state at each first time
    const double* start_cov;     // n x n x S x count
    const double* constants;     // nconstant x S x count, or null when nconstant is 0
    const double* offsets;       // q x S x count, or null: no offsets
    const double* law;           // 3 x q x count observation laws, or null: Gaussian noise
};

struct FilterLikelihood {
    deriv_fn deriv = nullptr;
    lna_jacobian_fn jacobian = nullptr;  // null: the dense solver
    int n = 0;                           // species
    int q = 0;                           // observed quantities
    int npar = 0;                        // rates of the model
    int nconstant = 0;                   // constants of each series, after the rates in the model's parameters
    int ninput = 0;                      // numbers of the inputs' pieces, after the constants
    double omega = 1.0;
    double rtol = 0.0;
    double atol = 0.0;
    bool restarting = true;
    std::vector<double> p;  // q x n observation matrix
    std::vector<FilterSeries> series;
    std::vector<int> first_piece;  // 0, 1, ..., S: a series is one piece
    // The intervals of all series, and the solver steps the evaluation of
    // one point may take over all of them (-1: no budget), shared out over
    // the series by their intervals.
    long long intervals = 0;
    long long max_steps = -1;

    // Kept between evaluations, so that a warm problem allocates nothing.
    std::vector<std::unique_ptr<FilterWorker>> workers;
    std::vector<SeriesOutcome> outcomes;
    // Which outcomes the workers are still to compute: the others were
    // settled on the R thread (a start of -Inf, a refused value, a series
    // that does not count).
    std::vector<char> pending;
    std::vector<std::string> failure_text;
    double seconds_per_item = -1.0;
    bool busy = false;

    int series_count() const { return static_cast<int>(series.size()); }
    void reserve_workers(int count);
};

// The filter's log-likelihood of series s at point point: the start's
// log-density plus the filter's terms, on the worker's records. Never
// throws but for RUnwind (an interrupt on the R thread) and
// EvaluationStopped: every failure is written into outcome.
void evaluate_filter_series(const FilterLikelihood& problem, const FilterPoints& points,
                            long long point, int s, FilterWorker& worker, const StopCheck& stop,
                            SeriesOutcome& outcome);

// Computes the pending outcomes of count points with run_work (evaluation.h).
void evaluate_filter_points(FilterLikelihood& problem, const FilterPoints& points, int count,
                            int threads);

}  // namespace tovi
