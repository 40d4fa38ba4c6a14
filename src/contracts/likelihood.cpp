// The contracts' likelihood: the dispatcher and the four methods of
// likelihood.h as an adapter onto the likelihood engine (src/problem). The
// input becomes a problem of one series, uncut, with the contracts'
// covariance rule and the dense solver; the engine evaluates it on the R
// thread, and the adapter then writes what the contracts write: the
// solver's messages, the note on an undefined term, the NaN report.

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "contracts/contracts.h"
#include "contracts/likelihood.h"
#include "problem/problem.h"
#include "solver/outcome.h"
#include "support/error.h"
#include "support/host.h"

namespace tovi {

namespace {

bool known_method(int method)
{
    return method == method_molecules || method == method_concentrations ||
           method == method_by_interval || method == method_non_restarting;
}

// The engine's problem of n species for the input's settings, without data.
LikelihoodProblem contract_problem(int n, int neq, int npar, int method, int system_size,
                                   double rtol, double atol, deriv_fn deriv)
{
    if (n < 1)
        throw Error("tovi: a normal density needs a dimension of at least 1");
    // The engine reads the covariance triangle and the fluctuation means
    // from the full LNA layout of n species.
    if (neq < lna_neq(n)) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "likelihood: neq is %d but the %d observed species need at least %d "
                      "state values",
                      neq, n, lna_neq(n));
        throw Error(message);
    }
    LikelihoodProblem problem;
    problem.n = n;
    problem.neq = neq;
    problem.npar = npar < 0 ? 0 : npar;
    problem.method = method;
    problem.system_size = system_size;
    problem.rtol = rtol;
    problem.atol = atol;
    problem.deriv = deriv;
    problem.covariance = CovarianceRule::full_rank;
    return problem;
}

// The log-likelihood of series under problem, from interval first_interval
// on; a solver failure is thrown as the library's error after the solver's
// messages are written.
double evaluate(const LikelihoodProblem& problem, const ObservedSeries& series,
                const double* theta, int first_interval)
{
    EvaluationWorker worker(problem.n, problem.neq, problem.npar, false);
    SeriesOutcome outcome;
    evaluate_series(problem, series, theta, worker, StopCheck(), outcome, first_interval);
    report_solver_messages(outcome.solver_lines);
    if (outcome.failed) {
        // The series caught the failure and kept its facts; they go back to
        // the thread's slot so that a caller on the R side can word it.
        if (outcome.status == EvaluationStatus::solver || outcome.status == EvaluationStatus::budget ||
            outcome.status == EvaluationStatus::aborted)
            remember_failed_run(outcome.run, outcome.error);
        throw Error(outcome.error);
    }
    if (std::isnan(outcome.value) && !outcome.note.empty())
        host_note("%s", outcome.note.c_str());
    return outcome.value;
}

// One interval: a series of the rows the method reads, scored from its
// last interval.
double interval_term(int method, const double* obs_from, const double* obs_to,
                     const int* system_size, const double* t_from, const double* t_to,
                     const double* theta, int npar, int neq, int n, const double* rtol,
                     const double* atol, deriv_fn deriv, const double* first_row)
{
    const LikelihoodProblem problem =
        contract_problem(n, neq, npar, method, *system_size, *rtol, *atol, deriv);
    const bool from_first = method == method_by_interval;
    const int nrows = from_first ? 3 : 2;
    std::vector<double> rows;
    rows.reserve(static_cast<std::size_t>(nrows) * (n + 1));
    const auto add_row = [&](double time, const double* counts) {
        rows.push_back(time);
        rows.insert(rows.end(), counts, counts + n);
    };
    if (from_first)
        add_row(first_row[0], first_row + 1);
    add_row(*t_from, obs_from);
    add_row(*t_to, obs_to);
    const ObservedSeries series = ObservedSeries::rows_of(rows.data(), nrows, n + 1);
    return evaluate(problem, series, theta, nrows - 2);
}

// The NaN report. Every interval has been evaluated by now: the total is
// tested once, so the report covers the whole series.
[[noreturn]] void report_nan(const double* theta, int npar)
{
    console_printf("Thetas:\n");
    for (int i = 0; i < npar; ++i)
        console_printf("  %f\n", theta[i]);
    throw Error(undefined_loglik_message);
}

}  // namespace

void announce_method(int method)
{
    console_printf("%s", method_announcement(method));
}

LikelihoodInput likelihood_input(const model_context& record)
{
    LikelihoodInput input;
    input.data = record.data;
    input.nrows = record.nrows;
    input.stride = record.stride;
    input.system_size = record.system_size;
    input.neq = record.neq;
    input.npar = record.npar;
    input.method = record.method;
    input.rtol = record.rtol;
    input.atol = record.atol;
    input.deriv = record.deriv;
    return input;
}

double logdens(const double* obs_from, const double* obs_to, const int* system_size,
               const double* t_from, const double* t_to, double* theta, int npar, int neq,
               int n, const double* rtol, const double* atol, deriv_fn deriv,
               const double* /*first_row*/)
{
    return interval_term(method_concentrations, obs_from, obs_to, system_size, t_from, t_to,
                         theta, npar, neq, n, rtol, atol, deriv, nullptr);
}

double logdens2(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* /*first_row*/)
{
    return interval_term(method_molecules, obs_from, obs_to, system_size, t_from, t_to, theta,
                         npar, neq, n, rtol, atol, deriv, nullptr);
}

double logdens3(const double* obs_from, const double* obs_to, const int* system_size,
                const double* t_from, const double* t_to, double* theta, int npar, int neq,
                int n, const double* rtol, const double* atol, deriv_fn deriv,
                const double* first_row)
{
    return interval_term(method_by_interval, obs_from, obs_to, system_size, t_from, t_to,
                         theta, npar, neq, n, rtol, atol, deriv, first_row);
}

namespace {

// The series' total under method, without the NaN report.
double series_loglik(const LikelihoodInput& input, int method, const double* theta)
{
    if (input.nrows < 2 || !known_method(method))
        return 0.0;
    const LikelihoodProblem problem =
        contract_problem(input.stride - 1, input.neq, input.npar, method, input.system_size,
                         input.rtol, input.atol, input.deriv);
    // One series, not cut into pieces: the terms are added in row order.
    const ObservedSeries series = ObservedSeries::rows_of(input.data, input.nrows, input.stride);
    return evaluate(problem, series, theta, 0);
}

}  // namespace

double logdens4(const LikelihoodInput& input, double* theta)
{
    return series_loglik(input, method_non_restarting, theta);
}

double llik(const LikelihoodInput& input, double* theta)
{
    const double sum = series_loglik(input, input.method, theta);
    // Plus or minus infinity is a value like any other; only NaN has no
    // meaning to an optimiser.
    if (std::isnan(sum))
        report_nan(theta, input.npar);
    return sum;
}

double llik(model_context** ctx, double* theta)
{
    return llik(likelihood_input(**ctx), theta);
}

}  // namespace tovi
