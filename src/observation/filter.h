// The LNA filter of partially observed, noisy counts: the Kalman update of a
// Gaussian state on a linear observation, exact where the prediction is
// degenerate, and the interval loop that carries the conditioned state from
// one observation time to the next through the LNA equations.
//
// Matrices are dense and column-major, as R stores them: element (i, j) of an
// r-row matrix a is a[i + r * j]. The state is on the count scale: mean mu
// (n values) and covariance Sigma (n x n, both triangles).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lna/input_pieces.h"
#include "lna/lna.h"
#include "lna/lna_integration.h"
#include "lna/state_events.h"
#include "problem/degenerate_normal.h"
#include "problem/evaluation.h"

namespace tovi {

// Scratch of one Kalman update of an n-species state on q observed
// quantities, sized once per call.
struct UpdateWork {
    UpdateWork(int n, int q);

    int n;
    int q;
    std::vector<int> present;  // the observed (non-NaN) quantities, r of them
    std::vector<int> rows;     // the scored ones among them, pivoted order
    std::vector<double> h;     // their rows of P, r x n
    std::vector<double> hs;    // H Sigma, r x n
    std::vector<double> h1;    // the scored rows of H, rank x n, pivoted order
    std::vector<double> hs1;   // and of H Sigma
    std::vector<double> gain;  // Kalman gain, n x rank
    std::vector<double> a;     // I - K H, n x n
    std::vector<double> t;     // A Sigma, n x n
    DegenerateNormal normal;   // F = H Sigma H' + D, its factor and score
    double time = 0.0;         // the observation time, for messages
};

// Conditions the Gaussian state N(mean, cov) on y = P X + e, e ~ N(0,
// diag(sigma^2)), P q x n, skipping the quantities whose y is NaN. Which
// pivots of the predicted covariance of the observations count as zero is
// decided by rank_rule() with the resolution of what computed cov (zero for
// exact moments). Returns the log-density of y under its prediction N(P
// mean, P cov P' + diag(sigma^2)), taken on the subspace where that
// prediction is not degenerate; mean and cov are replaced by the
// conditioned moments (Joseph form). An observation that contradicts a
// zero-variance prediction gives -Inf and leaves mean and cov as they were.
// A predicted covariance that is not positive semi-definite beyond what the
// resolution explains throws tovi::Error (describe_update_failure()).
double kalman_update(const double* p, const double* sigma, const double* y, double* mean,
                     double* cov, const VarianceResolution& resolution, UpdateWork& work);

// The same with an absolute resolution alone (a variance in counts
// squared, widened by each quantity's width): for moments that are not
// integrated.
double kalman_update(const double* p, const double* sigma, const double* y, double* mean,
                     double* cov, double resolution, UpdateWork& work);

// Why the last kalman_update on work was -Inf or threw, for an observation
// at time: "filter: the observation at t = ... contradicts the LNA
// prediction: quantity 2 ...", or "filter: the predicted covariance of the
// observations at t = ... is not positive semi-definite (...)".
std::string describe_update_failure(const UpdateWork& work, double time);

// The checked arguments of one filter run; every pointer points into R
// vectors of the lengths the names say.
struct FilterProblem {
    deriv_fn deriv;
    double* theta;  // natural-scale parameters
    int n;          // species
    int q;          // observed quantities
    int ntimes;     // observation times
    double omega;   // system size
    double rtol;
    double atol;
    bool restarting;      // phi restarts at the conditioned mean
    const double* times;  // ntimes
    // Observation i at time k is observations[k * time_step + i * quantity_step]
    // (NaN where missing): time_step q and quantity_step 1 for a q x ntimes
    // matrix, 1 and ntimes for an ntimes x q one.
    const double* observations;
    std::ptrdiff_t time_step;
    std::ptrdiff_t quantity_step;
    const double* p;       // q x n
    const double* sigma;   // q
    const double* mean0;   // n, the state at times[0] given the first row
    const double* cov0;    // n x n
    const double* offset;  // q values each observation is taken less of, or null
    // The observation law of each quantity, or null for y = P X + e with
    // e ~ N(0, diag(sigma^2)). Otherwise 3 x q values (a_i, b_i, c_i): the
    // observation of quantity i has mean a_i m_i and, given the state, the
    // variance sigma_i^2 + b_i m + c_i m^2 with m = max(m_i, 0), m_i =
    // (P mu)_i + offset_i the level of the quantity that the one-step
    // prediction N(mu, Sigma) gives. The update moment-matches it: y_i =
    // a_i (P X)_i + e_i with e_i Gaussian of that variance (see run_filter).
    const double* law;
};

// The number of values per quantity of FilterProblem::law.
constexpr int law_values = 3;

// Where the per-time moments go when they are asked for (all null when not):
// predicted and filtered means (n x ntimes) and covariances (n x n x ntimes),
// and the cross-covariances Cov(X_k+1, X_k | y_1..k) = Phi_k Sigma_k
// (n x n x (ntimes - 1)), Phi_k the LNA fluctuation propagator over interval
// k with the linear parts of the interval's events (those at its start
// included). Times after a -Inf term are NaN.
struct FilterMoments {
    double* predicted_mean = nullptr;
    double* predicted_cov = nullptr;
    double* filtered_mean = nullptr;
    double* filtered_cov = nullptr;
    double* cross_cov = nullptr;
};

// What the filter's interval loop works in, sized once for n species and
// q observed quantities and kept from run to run.
struct FilterScratch {
    FilterScratch(int n, int q);

    std::vector<double> y;         // the LNA state, lna_neq(n) values
    std::vector<double> mean;      // the state's mean, n
    std::vector<double> cov;       // and covariance, n x n
    std::vector<double> observed;  // one time's observations (less the offset), q
    // With an observation law: the rows of P scaled by a_i (q x n), and the
    // standard deviations of the moment-matched noise at the current time.
    std::vector<double> scaled_p;
    std::vector<double> law_sd;
    UpdateWork update;
    // Why the last run ended at -Inf (describe_update_failure()), empty
    // when it did not.
    std::string failure;
};

// How the filter advances an LNA state over an interval: in place, from
// t_from to t_to at the run's parameters. A failure throws tovi::Error.
class IntervalSolver {
public:
    virtual void advance(double* y, double t_from, double t_to) = 0;

protected:
    ~IntervalSolver() = default;
};

// The dense solver run of lna.h for each interval, on the calling thread's
// record with the solver's messages written to the console after each run
// (record null: the R thread only), or on the given record with the
// messages left in record->solver.messages.
class DenseIntervals final : public IntervalSolver {
public:
    DenseIntervals(IntegrationRecord* record, deriv_fn deriv, double* theta, int n, double rtol,
                   double atol)
        : record_(record), deriv_(deriv), theta_(theta), neq_(lna_neq(n)), rtol_(rtol),
          atol_(atol)
    {
    }
    void advance(double* y, double t_from, double t_to) override;

private:
    IntegrationRecord* record_;
    deriv_fn deriv_;
    double* theta_;
    int neq_;
    double rtol_;
    double atol_;
};

// Each interval integrated with the model's analytic Jacobian in the block
// structure of the LNA system (lna_integration.h), one state a run; the
// solver's messages are left in record.solver.messages.
class StructuredIntervals final : public IntervalSolver {
public:
    StructuredIntervals(LnaIntegrationRecord& record, const LnaSystem& system, double* theta,
                        double rtol, double atol)
        : record_(record), system_(system), theta_(theta), rtol_(rtol), atol_(atol)
    {
    }
    void advance(double* y, double t_from, double t_to) override;

private:
    LnaIntegrationRecord& record_;
    LnaSystem system_;
    double* theta_;
    double rtol_;
    double atol_;
};

// The intervals of a series with inputs or events: each run by inner piece
// by piece of them (advance_through_pieces), the piece's numbers written to
// slots (the parameters inner runs at, after the rates and constants)
// before it, and the events of a break applied to the LNA state of n
// species (on the scale omega) there.
class PiecewiseIntervals final : public IntervalSolver {
public:
    PiecewiseIntervals(IntervalSolver& inner, const InputPieces& inputs, double* slots, int n,
                       double omega)
        : inner_(inner), inputs_(inputs), slots_(slots), n_(n), omega_(omega)
    {
    }
    void advance(double* y, double t_from, double t_to) override
    {
        advance_through_pieces(
            &inputs_, slots_, t_from, t_to,
            [&](double from, double to) { inner_.advance(y, from, to); },
            [&](int b) { apply_state_events(inputs_, b, y, n_, omega_, true); });
    }

private:
    IntervalSolver& inner_;
    const InputPieces& inputs_;
    double* slots_;
    int n_;
    double omega_;
};

// The filter's log-likelihood of the observations at times[1..] (the first
// column is the one the initial state already accounts for), on scratch
// sized for the problem, with the intervals advanced by solver and stop
// called once an interval. Stops at the first -Inf term, with the reason in
// scratch.failure. problem.theta is not read: the solver holds the
// parameters.
double run_filter(const FilterProblem& problem, const FilterMoments& moments,
                  FilterScratch& scratch, IntervalSolver& solver, const StopCheck& stop);

// The same through the inputs of the series: without them (inputs empty)
// the run above; with them every interval piece by piece (PiecewiseIntervals),
// the numbers written to slots, where solver reads them after its rates.
double run_filter(const FilterProblem& problem, const FilterMoments& moments,
                  FilterScratch& scratch, IntervalSolver& solver, const StopCheck& stop,
                  const InputPieces& inputs, double* slots);

}  // namespace tovi
