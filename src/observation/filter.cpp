// The filter's interval loop: the conditioned state at one observation time
// becomes the LNA start state of the next interval, the LNA prediction at the
// interval's end is conditioned on the observation there, and the
// log-densities add.
//
// Counts X ~ N(Omega phi + sqrt(Omega) m, Omega V). A conditioned state
// N(mu, Sigma) starts the LNA at
//   restarting:      phi = mu / Omega, m = 0, V = Sigma / Omega;
//   non-restarting:  phi as the last interval left it, m = mu / sqrt(Omega)
//                    - sqrt(Omega) phi, V = Sigma / Omega
// (phi = mu / Omega and m = 0 on the first interval of both). The V
// equation is linear in V, so a non-zero start propagates as it is.
//
// With an observation law (FilterProblem::law) the observation of quantity
// i is taken as y_i = a_i (P X)_i + e_i, e_i ~ N(0, R_i) independent of X,
// R_i = sigma_i^2 + b_i m + c_i m^2 evaluated once per time at the level
// m = max((P mu)_i + offset_i, 0) of the prediction N(mu, Sigma): the
// Gaussian with the first two moments that the law has at that level (by
// total variance, Var y_i = a_i^2 (P Sigma P')_ii + E R_i(X), with E R_i(X)
// replaced by R_i(m)). The Kalman update then runs on a_i P and sqrt(R_i).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "observation/filter.h"
#include "support/error.h"

namespace tovi {

namespace {

inline std::size_t at(int i, int j, int rows)
{
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(rows) * j;
}

// Writes Sigma / omega into the covariance triangle of y.
void set_covariance(double* y, const double* cov, int n, double omega)
{
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            y[lna_cov_index(n, i, j)] = cov[at(i, j, n)] / omega;
}

void fill_nan(double* values, std::size_t from, std::size_t to)
{
    if (values == nullptr)
        return;
    for (std::size_t i = from; i < to; ++i)
        values[i] = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void DenseIntervals::advance(double* y, double t_from, double t_to)
{
    // integrate may move its arguments; the caller keeps its own times.
    double t = t_from;
    double tout = t_to;
    double rtol = rtol_;
    double atol = atol_;
    int neq = neq_;
    if (record_ == nullptr)
        integrate(y, &t, &tout, theta_, &neq, deriv_, &rtol, &atol);
    else
        integrate(*record_, y, &t, &tout, theta_, &neq, deriv_, &rtol, &atol);
}

void StructuredIntervals::advance(double* y, double t_from, double t_to)
{
    integrate_lna(record_, system_, 1, y, t_from, t_to, theta_, rtol_, atol_);
}

FilterScratch::FilterScratch(int n, int q)
    : y(static_cast<std::size_t>(lna_neq(n))), mean(static_cast<std::size_t>(n)),
      cov(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)),
      observed(static_cast<std::size_t>(q)),
      scaled_p(static_cast<std::size_t>(q) * static_cast<std::size_t>(n)),
      law_sd(static_cast<std::size_t>(q)), update(n, q)
{
}

namespace {

// The rows of P scaled by the laws' a_i, once per run.
void scale_rows(const FilterProblem& pb, double* scaled)
{
    for (int c = 0; c < pb.n; ++c)
        for (int i = 0; i < pb.q; ++i)
            scaled[at(i, c, pb.q)] = pb.law[law_values * i] * pb.p[at(i, c, pb.q)];
}

// The moment-matched noise of each quantity at the predicted mean, and the
// observations less the scaled offsets.
void match_moments(const FilterProblem& pb, const double* mean, const double* observation,
                   double* observed, double* sd)
{
    for (int i = 0; i < pb.q; ++i) {
        const double* law = pb.law + law_values * i;
        double level = pb.offset != nullptr ? pb.offset[i] : 0.0;
        for (int c = 0; c < pb.n; ++c)
            level += pb.p[at(i, c, pb.q)] * mean[c];
        const double m = std::max(level, 0.0);
        const double variance = pb.sigma[i] * pb.sigma[i] + law[1] * m + law[2] * m * m;
        sd[i] = std::sqrt(variance);
        const double value = observation[i * pb.quantity_step];
        observed[i] = pb.offset != nullptr ? value - law[0] * pb.offset[i] : value;
    }
}

}  // namespace

double run_filter(const FilterProblem& pb, const FilterMoments& out, FilterScratch& scratch,
                  IntervalSolver& solver, const StopCheck& stop)
{
    const int n = pb.n;
    const int neq = lna_neq(n);
    const int first_m = lna_mean_index(neq, n);
    const double omega = pb.omega;
    const double root_omega = std::sqrt(omega);
    const std::size_t nn = static_cast<std::size_t>(n) * n;

    std::vector<double>& y = scratch.y;
    std::vector<double>& mean = scratch.mean;
    std::vector<double>& cov = scratch.cov;
    std::copy(pb.mean0, pb.mean0 + n, mean.begin());
    std::copy(pb.cov0, pb.cov0 + nn, cov.begin());
    UpdateWork& work = scratch.update;
    // The cross-covariances are asked for by the smoother only, on the R
    // thread: their work is taken here.
    std::vector<double> start(out.cross_cov != nullptr ? neq : 0);
    std::vector<double> probe(start.size());
    std::vector<double> previous_cov(out.cross_cov != nullptr ? nn : 0);
    // The solver holds V (concentrations squared) to about rtol |V| + atol,
    // so the counts' covariance Omega V to rtol of itself and Omega atol.
    const VarianceResolution resolution{pb.rtol, omega * pb.atol};
    scratch.failure.clear();
    const double* update_p = pb.p;
    const double* update_sigma = pb.sigma;
    if (pb.law != nullptr) {
        scale_rows(pb, scratch.scaled_p.data());
        update_p = scratch.scaled_p.data();
        update_sigma = scratch.law_sd.data();
    }

    auto keep = [&](double* means, double* covs, int k) {
        if (means != nullptr)
            std::copy(mean.begin(), mean.end(), means + static_cast<std::size_t>(k) * n);
        if (covs != nullptr)
            std::copy(cov.begin(), cov.end(), covs + static_cast<std::size_t>(k) * nn);
    };
    keep(out.predicted_mean, out.predicted_cov, 0);
    keep(out.filtered_mean, out.filtered_cov, 0);

    double total = 0.0;
    for (int k = 1; k < pb.ntimes; ++k) {
        stop();

        if (out.cross_cov != nullptr)
            previous_cov = cov;

        if (pb.restarting || k == 1) {
            for (int j = 0; j < n; ++j) {
                y[j] = mean[j] / omega;
                y[first_m + j] = 0.0;
            }
        } else {
            // Written as calclik's non-restarting method writes it, so that a
            // fully observed series starts each interval where it does.
            for (int j = 0; j < n; ++j)
                y[first_m + j] = mean[j] / root_omega - root_omega * y[j];
        }
        set_covariance(y.data(), cov.data(), n, omega);
        // A conditioned mean below zero (a noisy observation near 0 can
        // pull it there) restarts the LNA where propensities may be
        // negative, and a negative diffusion makes the predicted covariance
        // indefinite: the likeliest cause of a failure below, worth naming.
        // (Without a restart phi runs on along the macroscopic path.)
        int negative = -1;
        for (int j = 0; j < n && (pb.restarting || k == 1); ++j)
            if (mean[j] < 0.0 && (negative < 0 || mean[j] < mean[negative]))
                negative = j;
        const double negative_mean = negative >= 0 ? mean[negative] : 0.0;

        if (out.cross_cov != nullptr)
            start = y;
        solver.advance(y.data(), pb.times[k - 1], pb.times[k]);

        for (int i = 0; i < n; ++i) {
            mean[i] = omega * y[i] + root_omega * y[first_m + i];
            for (int j = i; j < n; ++j) {
                const double v = omega * y[lna_cov_index(n, i, j)];
                cov[at(i, j, n)] = v;
                cov[at(j, i, n)] = v;
            }
        }
        bool finite = true;
        for (int i = 0; i < n; ++i)
            finite = finite && std::isfinite(mean[i]);
        for (std::size_t i = 0; i < nn; ++i)
            finite = finite && std::isfinite(cov[i]);
        if (!finite) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "filter: the LNA prediction at t = %.10g is not finite (the interval "
                          "starts at t = %.10g): the model gave NaN or Inf",
                          pb.times[k], pb.times[k - 1]);
            throw Error(message);
        }
        keep(out.predicted_mean, out.predicted_cov, k);

        if (out.cross_cov != nullptr) {
            // Phi Sigma_k column by column: the fluctuation means obey the
            // linear dm/dt = J m along the interval's phi, so starting them at
            // a column of Sigma_k / sqrt(Omega) ends them at that column of
            // Phi Sigma_k / sqrt(Omega). V plays no part and starts at zero.
            // The probe runs through the interval's events as the state did
            // (the same phi), and each maps m by its linear part: a set
            // component's m is 0 (the counters' reset at the interval's
            // start clears their rows of Sigma_k), a thinned one's f m. So
            // Phi is the whole transition of the fluctuations, events and
            // all, and the binomial noise of a thinning, independent of
            // X_k, adds nothing to the cross-covariance.
            double* cross = out.cross_cov + static_cast<std::size_t>(k - 1) * nn;
            for (int c = 0; c < n; ++c) {
                std::copy(start.begin(), start.begin() + n, probe.begin());
                for (int l = n; l < first_m; ++l)
                    probe[l] = 0.0;
                for (int j = 0; j < n; ++j)
                    probe[first_m + j] = previous_cov[at(j, c, n)] / root_omega;
                solver.advance(probe.data(), pb.times[k - 1], pb.times[k]);
                for (int j = 0; j < n; ++j)
                    cross[at(j, c, n)] = root_omega * probe[first_m + j];
            }
        }

        work.time = pb.times[k];
        // A missing value stays missing.
        const double* observation = pb.observations + k * pb.time_step;
        if (pb.law != nullptr) {
            match_moments(pb, mean.data(), observation, scratch.observed.data(),
                          scratch.law_sd.data());
        } else {
            for (int i = 0; i < pb.q; ++i) {
                const double value = observation[i * pb.quantity_step];
                scratch.observed[static_cast<std::size_t>(i)] =
                    pb.offset != nullptr ? value - pb.offset[i] : value;
            }
        }
        double term = 0.0;
        try {
            term = kalman_update(update_p, update_sigma, scratch.observed.data(), mean.data(),
                                 cov.data(), resolution, work);
        } catch (const Error& error) {
            if (negative < 0)
                throw;
            char cause[200];
            std::snprintf(cause, sizeof cause,
                          "; the interval starts at t = %.10g from a negative mean of species %d "
                          "(%.6g), where the LNA is not that of counts",
                          pb.times[k - 1], negative + 1, negative_mean);
            throw Error(std::string(error.what()) + cause);
        }
        total += term;
        if (term == -std::numeric_limits<double>::infinity()) {
            scratch.failure = describe_update_failure(work, pb.times[k]);
            const std::size_t later = static_cast<std::size_t>(pb.ntimes);
            fill_nan(out.filtered_mean, static_cast<std::size_t>(k) * n, later * n);
            fill_nan(out.filtered_cov, static_cast<std::size_t>(k) * nn, later * nn);
            fill_nan(out.predicted_mean, static_cast<std::size_t>(k + 1) * n, later * n);
            fill_nan(out.predicted_cov, static_cast<std::size_t>(k + 1) * nn, later * nn);
            if (out.cross_cov != nullptr)
                fill_nan(out.cross_cov, static_cast<std::size_t>(k) * nn, (later - 1) * nn);
            return total;
        }
        keep(out.filtered_mean, out.filtered_cov, k);
    }
    return total;
}

double run_filter(const FilterProblem& problem, const FilterMoments& moments,
                  FilterScratch& scratch, IntervalSolver& solver, const StopCheck& stop,
                  const InputPieces& inputs, double* slots)
{
    if (inputs.empty())
        return run_filter(problem, moments, scratch, solver, stop);
    PiecewiseIntervals piecewise(solver, inputs, slots, problem.n, problem.omega);
    return run_filter(problem, moments, scratch, piecewise, stop);
}

}  // namespace tovi
