// The LNA filter of partially observed, noisy counts: the Kalman update of a
// Gaussian state on a linear observation, exact where the prediction is
// degenerate, and the interval loop that carries the conditioned state from
// one observation time to the next through the LNA equations.
//
// Matrices are dense and column-major, as R stores them: element (i, j) of an
// r-row matrix a is a[i + r * j]. The state is on the count scale: mean mu
// (n values) and covariance Sigma (n x n, both triangles).
#pragma once

#include <vector>

#include "evaluation.h"
#include "lna.h"
#include "lna_integration.h"

namespace tovi {

// A pivot of the predicted covariance of an observation counts as zero when
// it is at most degenerate_pivot * max(1, largest predicted variance). The
// covariance comes back from the solver and from earlier updates with
// rounding of about n^2 eps of its scale left in a direction that is exactly
// degenerate (an absorbing species, a conserved total); 1e-10 lies four
// orders above that. The floor of 1 (in squared units of the observation)
// covers a prediction whose every variance is such rounding: observed
// quantities are counts or combinations of counts, and a variance below
// 1e-10 of them (a standard deviation of 1e-5 molecules) carries nothing.
constexpr double degenerate_pivot = 1e-10;

// Relative tolerance within which an observation agrees with a zero-variance
// prediction: |y - yhat| <= consistent_residual * (1 + |y| + |yhat|). Such a
// prediction is carried by the ODE along a direction whose derivative is
// structurally zero, so it is exact to rounding (1e-15 relative); counts
// are whole numbers, so a contradiction is at least one count off. The
// square root of eps separates the two by seven orders either way for counts
// up to 1e7.
constexpr double consistent_residual = 1.4901161193847656e-08;

// The solver controls its error per step, and over the steps of an interval
// the error of a variance can grow past the per-step resolution; a negative
// pivot is taken for a covariance that is not positive semi-definite only
// beyond this many resolutions.
constexpr double indefinite_margin = 100.0;

// Scratch of one Kalman update of an n-species state on q observed
// quantities, sized once per call.
struct UpdateWork {
    UpdateWork(int n, int q);

    int n;
    int q;
    std::vector<int> rows;      // observed (non-NaN) quantities, pivoted order
    std::vector<double> h;      // their rows of P, r x n
    std::vector<double> hs;     // H Sigma, r x n
    std::vector<double> f;      // H Sigma H' + D, r x r; its pivoted Cholesky factor
    std::vector<double> v;      // innovations y - H mu
    std::vector<double> w;      // L^-1 v, then L^-T L^-1 v
    std::vector<double> gain;   // Kalman gain, n x r
    std::vector<double> a;      // I - K H, n x n
    std::vector<double> t;      // A Sigma, n x n
};

// Conditions the Gaussian state N(mean, cov) on y = P X + e, e ~ N(0,
// diag(sigma^2)), P q x n, skipping the quantities whose y is NaN. Pivots of
// the predicted covariance up to `resolution` (an absolute variance in the
// observations' units: what the computation of cov cannot tell from zero)
// count as zero as well as those below degenerate_pivot. Returns
// the log-density of y under its prediction N(P mean, P cov P' + diag
// (sigma^2)), taken on the subspace where that prediction is not degenerate;
// mean and cov are replaced by the conditioned moments (Joseph form). An
// observation that contradicts a zero-variance prediction gives -Inf and
// leaves mean and cov as they were. A predicted covariance that is not
// positive semi-definite beyond rounding throws tovi::Error.
double kalman_update(const double* p, const double* sigma, const double* y, double* mean,
                     double* cov, double resolution, UpdateWork& work);

// The resolution of the filter's predicted observation variances: the
// solver holds V (concentrations squared) to about atol absolutely, so
// Omega V to about Omega atol counts squared, and a quantity sum_c P_ic X_c
// to (sum_c |P_ic|)^2 times that. A predicted variance below it is not known
// to differ from zero, and a negative one beyond indefinite_margin times it
// is a covariance that is not positive semi-definite.
double solver_resolution(const double* p, int q, int n, double omega, double atol);

// The checked arguments of one filter run; every pointer points into R
// vectors of the lengths the names say.
struct FilterProblem {
    deriv_fn deriv;
    double* theta;              // natural-scale parameters
    int n;                      // species
    int q;                      // observed quantities
    int ntimes;                 // observation times
    double omega;               // system size
    double rtol;
    double atol;
    bool restarting;            // phi restarts at the conditioned mean
    const double* times;        // ntimes
    const double* observations; // q x ntimes, NaN where missing
    const double* p;            // q x n
    const double* sigma;        // q
    const double* mean0;        // n, the state at times[0] given the first row
    const double* cov0;         // n x n
};

// Where the per-time moments go when they are asked for (all null when not):
// predicted and filtered means (n x ntimes) and covariances (n x n x ntimes),
// and the cross-covariances Cov(X_k+1, X_k | y_1..k) = Phi_k Sigma_k
// (n x n x (ntimes - 1)), Phi_k the LNA fluctuation propagator over interval
// k. Times after a -Inf term are NaN.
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

    std::vector<double> y;     // the LNA state, lna_neq(n) values
    std::vector<double> mean;  // the state's mean, n
    std::vector<double> cov;   // and covariance, n x n
    UpdateWork update;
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

// The filter's log-likelihood of the observations at times[1..] (the first
// column is the one the initial state already accounts for), on scratch
// sized for the problem, with the intervals advanced by solver and stop
// called once an interval. Stops at the first -Inf term. problem.theta is
// not read: the solver holds the parameters.
double run_filter(const FilterProblem& problem, const FilterMoments& moments,
                  FilterScratch& scratch, IntervalSolver& solver, const StopCheck& stop);

}  // namespace tovi
