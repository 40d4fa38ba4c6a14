// The filter's likelihood problem at many points (filter_problem.h).

#include <algorithm>
#include <cstddef>

#include "observation/filter_problem.h"

namespace tovi {

// Scores (point, series) pairs as independent work items on several threads.
// evaluate_filter_points numbers the pairs, FilterWork turns a number back into its pair and skips
// the settled ones, and evaluate_filter_series points a FilterProblem at that pair's slices of the
// caller's arrays, runs the filter and fills one outcome. The problem and points are shared by the
// threads, while solver records, scratch and theta belong to one worker, so reserve_workers must
// have made that worker before its first item.
FilterWorker::FilterWorker(int n, int q, int npar, bool structured)
    : scratch(n, q), theta(static_cast<std::size_t>(std::max(npar, 1)))
{
    // integrate_lna takes its work on the first run; the dense work is
    // taken only where it is used.
    if (!structured)
        integration.reserve(integration_work(lna_neq(n)));
}

// Only grows the pool, so existing workers stay warm but keep the sizes and the solver choice they
// were built with; n, q, the parameter counts and the presence of a jacobian must not change
// afterwards.
void FilterLikelihood::reserve_workers(int count)
{
    while (static_cast<int>(workers.size()) < count)
        workers.push_back(
            std::make_unique<FilterWorker>(n, q, npar + nconstant + ninput,
                                           jacobian != nullptr));
}

void evaluate_filter_series(const FilterLikelihood& problem, const FilterPoints& points,
                            long long point, int s, FilterWorker& worker, const StopCheck& stop,
                            SeriesOutcome& outcome)
{
    // Series vary fastest: with 3 series, point 2 and series 1 give item 2 * 3 + 1 = 7. Start
    // states, offsets and constants are indexed by item, but rates, sigma and law by point, since
    // all series of a point share them.
    const std::size_t item = static_cast<std::size_t>(point) * problem.series.size() + s;
    const std::size_t n = static_cast<std::size_t>(problem.n);
    const FilterSeries& series = problem.series[static_cast<std::size_t>(s)];
    FilterProblem run{};
    run.deriv = problem.deriv;
    run.n = problem.n;
    run.q = problem.q;
    run.ntimes = series.ntimes;
    run.omega = problem.omega;
    run.rtol = problem.rtol;
    run.atol = problem.atol;
    run.restarting = problem.restarting;
    run.times = series.times;
    run.observations = series.observations;
    run.time_step = 1;
    // Observations are stored quantity by quantity: with 5 times, quantity 2 at time 3 (both from
    // 0) is element 3 + 2 * 5 = 13.
    run.quantity_step = series.ntimes;
    // The offsets are constant over the series; the filter takes each time's
    // observations less them as it comes to it.
    if (points.offsets != nullptr)
        run.offset = points.offsets + item * static_cast<std::size_t>(problem.q);
    run.p = problem.p.data();
    run.sigma = points.sigma + point * problem.q;
    if (points.law != nullptr)
        run.law = points.law + point * law_values * problem.q;
    run.mean0 = points.start_mean + item * n;
    run.cov0 = points.start_cov + item * n * n;

    const double* rates = points.rates + point * problem.npar;
    // The model reads one contiguous parameter vector, so rates and constants are gathered in the
    // worker's buffer, overwriting what its previous item left there.
    std::copy(rates, rates + problem.npar, worker.theta.begin());
    if (problem.nconstant > 0) {
        const double* constants = points.constants + item * static_cast<std::size_t>(problem.nconstant);
        std::copy(constants, constants + problem.nconstant, worker.theta.begin() + problem.npar);
    }
    run.theta = worker.theta.data();
    // The repeat guards count within one series, as within one call of the
    // filter's entry point.
    reset_repeat_guards(worker.integration.solver.state());
    reset_repeat_guards(worker.structured.solver.state());
    auto& messages = worker.integration.solver.messages;
    auto& structured_messages = worker.structured.solver.messages;
    // The worker's records outlive the item, so lines left from an earlier series would otherwise
    // be reported with this one.
    messages.clear();
    structured_messages.clear();
    outcome.clear();
    // A series of T times has T - 1 intervals: one with 11 times, among 40 intervals in all, gets
    // its share for 10 of 40.
    const PieceCounts counts(worker.integration.solver, worker.structured.solver,
                             share_of_budget(problem.max_steps, run.ntimes - 1,
                                             problem.intervals));
    capture_failure(outcome, [&] {
        double terms = 0.0;
        // First place after rates and constants, where the inputs' numbers go: 3 rates and 2
        // constants give slot 5.
        const int slot = problem.npar + problem.nconstant;
        // The same test chose the work reserved in the worker's constructor, so the two must
        // agree.
        if (problem.jacobian != nullptr) {
            StructuredIntervals solver(worker.structured,
                                       LnaSystem{problem.deriv, problem.jacobian, problem.n},
                                       run.theta, problem.rtol, problem.atol);
            terms = run_filter(run, FilterMoments(), worker.scratch, solver, stop, series.inputs,
                               run.theta + slot);
        } else {
            DenseIntervals solver(&worker.integration, problem.deriv, run.theta, problem.n,
                                  problem.rtol, problem.atol);
            terms = run_filter(run, FilterMoments(), worker.scratch, solver, stop, series.inputs,
                               run.theta + slot);
        }
        // As the R layer adds them: the first row's term, then the rest.
        outcome.value = points.start_loglik[item] + terms;
        // A contradicted observation is reported with the value.
        outcome.error = worker.scratch.failure;
        if (!outcome.error.empty())
            outcome.status = EvaluationStatus::contradicted;
    });
    // Placed after capture_failure so that a series whose failure was captured still has its
    // solver counts recorded.
    counts.finish(outcome);
    // Only one of the two records has run.
    outcome.solver_lines.swap(messages);
    outcome.solver_lines.insert(outcome.solver_lines.end(), structured_messages.begin(),
                                structured_messages.end());
}

namespace {

class FilterWork final : public ParallelWork {
public:
    FilterWork(FilterLikelihood& problem, const FilterPoints& points)
        : ParallelWork(problem.outcomes), problem_(problem), points_(points),
          per_point_(static_cast<long long>(problem.series.size()))
    {
    }

    void reserve_workers(int count) override { problem_.reserve_workers(count); }

    void run_item(long long item, int worker, const StopCheck& stop) override
    {
        const std::size_t at = static_cast<std::size_t>(item);
        // A settled outcome is left untouched, so its value survives the run.
        if (!problem_.pending[at])
            return;
        // Inverts the item numbering: with 3 series, item 7 is point 7 / 3 = 2 and series 7 % 3 =
        // 1.
        evaluate_filter_series(problem_, points_, item / per_point_,
                               static_cast<int>(item % per_point_),
                               *problem_.workers[static_cast<std::size_t>(worker)], stop,
                               outcomes_[at]);
    }

private:
    FilterLikelihood& problem_;
    const FilterPoints& points_;
    const long long per_point_;
};

}  // namespace

// The caller must have filled pending with one entry for each pair, in item order, before this
// call.
void evaluate_filter_points(FilterLikelihood& problem, const FilterPoints& points, int count,
                            int threads)
{
    const long long items = static_cast<long long>(count) *
                            static_cast<long long>(problem.series.size());
    FilterWork work(problem, points);
    run_work(work, items, threads, problem.seconds_per_item);
}

}  // namespace tovi
