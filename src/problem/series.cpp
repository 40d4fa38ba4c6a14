// One series at one point: the four likelihood methods on a worker's own
// work, with the terms added in row order. The R layer's problems and the
// native contracts (src/contracts) both evaluate here; they differ only in
// the covariance rule of the density.
//
//   code 0  restart at the counts, prediction unscaled
//   code 1  restart at counts / Omega, mean Omega phi, covariance Omega V
//   code 3  phi from the first row, integrated again for every interval
//   code 4  phi from the first row, carried from interval to interval

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "lna/rate_laws.h"
#include "lna/state_events.h"
#include "problem/likelihood_methods.h"
#include "problem/problem.h"
#include "support/error.h"
#include "support/host.h"

namespace tovi {

const char* const undefined_loglik_message =
    "Log-likelihood evaluation error - try a different initial value\n";

EvaluationWorker::EvaluationWorker(int n, int neq, int npar, bool structured)
    : density(n),
      states(static_cast<std::size_t>(interval_group_size) * static_cast<std::size_t>(neq)),
      group(static_cast<std::size_t>(interval_group_size)),
      theta(static_cast<std::size_t>(std::max(npar, 1))), row(static_cast<std::size_t>(n))
{
    // integrate_lna takes its work on the first run; the dense work of a
    // large system is many times more and is not taken when it is not used.
    if (!structured)
        integration.reserve(integration_work(neq));
}

ObservedSeries ObservedSeries::rows_of(const double* data, int nrows, int stride)
{
    ObservedSeries series;
    series.times = data;
    series.counts = data + 1;
    series.row_step = stride;
    series.column_step = 1;
    series.nrows = nrows;
    return series;
}

void LikelihoodProblem::cut_into_pieces(const std::vector<ObservedSeries>& data_series)
{
    series.clear();
    first_piece.assign(1, 0);
    const bool restarting = method == method_molecules || method == method_concentrations;
    // Small systems keep the intervals of a stacked solver run together; a
    // large system's interval is work enough on its own.
    const int unit = neq <= largest_stacked_neq ? interval_group_size : 2;
    this->intervals = 0;
    for (const ObservedSeries& one : data_series) {
        const long long pairs = one.nrows - 1;
        this->intervals += std::max(0LL, pairs);
        if (!restarting || pairs <= unit) {
            series.push_back(one);
        } else {
            const long long units = (pairs + unit - 1) / unit;
            const long long per_piece = (units + most_pieces_per_series - 1) / most_pieces_per_series;
            const int intervals = static_cast<int>(per_piece * unit);
            for (long long first = 0; first + 1 < one.nrows; first += intervals) {
                ObservedSeries piece = one;
                piece.nrows = static_cast<int>(std::min<long long>(intervals + 1, one.nrows - first));
                piece.first = one.first + first;
                series.push_back(piece);
            }
        }
        first_piece.push_back(static_cast<int>(series.size()));
    }
}

long long LikelihoodProblem::piece_budget(const ObservedSeries& piece) const
{
    return share_of_budget(max_steps, piece.nrows - 1, intervals);
}

void LikelihoodProblem::reserve_workers(int count)
{
    while (static_cast<int>(workers.size()) < count)
        workers.push_back(
            std::make_unique<EvaluationWorker>(n, neq, npar + nconstant + ninput,
                                               jacobian != nullptr));
}

namespace {

// Two intervals have one length when their lengths differ by no more than
// the rounding of the times they are formed from (0.3 - 0.2 is not 0.1).
bool same_length(double a, double b)
{
    return std::fabs(a - b) <= 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(a);
}

// Moves the lines a structured run left in its record to where the
// evaluation collects every run's lines.
void collect_lines(EvaluationWorker& worker)
{
    auto& from = worker.structured.solver.messages;
    auto& to = worker.integration.solver.messages;
    to.insert(to.end(), from.begin(), from.end());
    from.clear();
}

// The states group[first, last) advanced in one structured run; they lie
// one after another in the worker's storage, and their intervals have one
// length.
void advance_stack(const LikelihoodProblem& problem, EvaluationWorker& worker,
                   const IntervalState* group, int first, int last)
{
    const LnaSystem system{problem.deriv, problem.jacobian, problem.n};
    try {
        integrate_lna(worker.structured, system, last - first, group[first].y,
                      group[first].t_from, group[first].t_to, worker.theta.data(), problem.rtol,
                      problem.atol);
    } catch (const Error& error) {
        collect_lines(worker);
        // The stack runs on the first state's times; a rate law that fails
        // in another state failed at that state's own time.
        const RateLawFault* fault = error.rate_law_fault();
        if (fault == nullptr || fault->block == 0)
            throw;
        RateLawFault own = *fault;
        own.time += group[first + fault->block].t_from - group[first].t_from;
        own.block = 0;
        throw rate_law_error(*find_rate_laws(reinterpret_cast<const void*>(problem.deriv)), own);
    } catch (...) {
        collect_lines(worker);
        throw;
    }
    collect_lines(worker);
}

// One state advanced from t_from to t_to in one solver run: structured
// with the model's analytic Jacobian, else dense.
void advance_one(const LikelihoodProblem& problem, EvaluationWorker& worker, double* y,
                 double t_from, double t_to)
{
    if (problem.jacobian != nullptr) {
        IntervalState state{y, t_from, t_to};
        advance_stack(problem, worker, &state, 0, 1);
        return;
    }
    // integrate may move its arguments; the state keeps its own times.
    double t = t_from;
    double tout = t_to;
    double rtol = problem.rtol;
    double atol = problem.atol;
    int neq = problem.neq;
    integrate(worker.integration, y, &t, &tout, worker.theta.data(), &neq, problem.deriv, &rtol,
              &atol);
}

// The states of a series with inputs or events. A state whose interval
// crosses a break runs piece by piece, stopping at every break, where the
// break's events act on it. Neighbours whose
// intervals lie in one piece and have one length share a stacked run, as
// without inputs, where the equations do not read the time within a piece
// (problem.autonomous: no `time` and no interpolated input), since the
// piece's numbers are then the same for all of them.
void advance_through_inputs(const LikelihoodProblem& problem, EvaluationWorker& worker,
                            IntervalState* group, int count, const StopCheck& stop)
{
    const InputPieces& inputs = *worker.inputs;
    double* slots = worker.theta.data() + problem.npar + problem.nconstant;
    const bool stacking = problem.jacobian != nullptr && problem.autonomous &&
                          problem.neq <= largest_stacked_neq;
    // An interval that starts at a break with events takes them first, and
    // so runs on its own.
    const auto piece_of = [&](const IntervalState& state) {
        const int piece = inputs.piece_at(state.t_from);
        const bool within = piece >= inputs.nbreaks || state.t_to <= inputs.breaks[piece];
        const bool events_first = piece > 0 && inputs.breaks[piece - 1] == state.t_from &&
                                  inputs.has_events_at(piece - 1);
        return within && !events_first ? piece : -1;
    };
    // The molecules method's state is in counts.
    const double scale = problem.method == method_molecules ? 1.0 : problem.system_size;
    for (int first = 0; first < count;) {
        const int piece = stacking ? piece_of(group[first]) : -1;
        if (piece < 0) {
            double* y = group[first].y;
            advance_through_pieces(
                &inputs, slots, group[first].t_from, group[first].t_to,
                [&](double from, double to) { advance_one(problem, worker, y, from, to); },
                [&](int b) { apply_state_events(inputs, b, y, problem.n, scale, true); });
            stop();
            ++first;
            continue;
        }
        const double length = group[first].t_to - group[first].t_from;
        int last = first + 1;
        while (last < count && group[last].y == group[last - 1].y + problem.neq &&
               same_length(group[last].t_to - group[last].t_from, length) &&
               piece_of(group[last]) == piece)
            ++last;
        inputs.write(piece, slots);
        advance_stack(problem, worker, group, first, last);
        stop();
        first = last;
    }
}

}  // namespace

void advance_intervals(const LikelihoodProblem& problem, EvaluationWorker& worker,
                       IntervalState* group, int count, const StopCheck& stop)
{
    if (worker.inputs != nullptr) {
        advance_through_inputs(problem, worker, group, count, stop);
        return;
    }
    if (problem.jacobian != nullptr) {
        const bool stacking = problem.autonomous && problem.neq <= largest_stacked_neq;
        for (int first = 0; first < count;) {
            const double length = group[first].t_to - group[first].t_from;
            int last = first + 1;
            while (stacking && last < count && group[last].y == group[last - 1].y + problem.neq &&
                   same_length(group[last].t_to - group[last].t_from, length))
                ++last;
            advance_stack(problem, worker, group, first, last);
            stop();
            first = last;
        }
        return;
    }
    for (int k = 0; k < count; ++k) {
        advance_one(problem, worker, group[k].y, group[k].t_from, group[k].t_to);
        stop();
    }
}

namespace {

// Later rows closer than this to the first row's time (in the data's time
// unit) are scored as if they were the first interval.
constexpr double first_interval_span = 1e-5;

// The terms of a series, added in row order; the first undefined one is
// explained in the outcome.
class TermSum {
public:
    TermSum(SeriesOutcome& outcome) : outcome_(outcome) {}

    // A NaN term is explained in the note, a contradicted observation (-Inf)
    // in the error.
    void add(double term, const DensityScratch& density, double t_from, double t_to)
    {
        const bool contradicted = term == -std::numeric_limits<double>::infinity();
        if ((std::isnan(term) || contradicted) && !noted_) {
            (contradicted ? outcome_.error : outcome_.note) =
                explain_undefined_term(density, t_from, t_to);
            outcome_.time = t_to;
            outcome_.species = density.normal.culprit() + 1;
            noted_ = true;
        }
        sum_ += term;
    }
    double sum() const { return sum_; }

private:
    SeriesOutcome& outcome_;
    double sum_ = 0.0;
    bool noted_ = false;
};

class SeriesEvaluation {
public:
    SeriesEvaluation(const LikelihoodProblem& problem, const ObservedSeries& series,
                     EvaluationWorker& worker, const StopCheck& stop, SeriesOutcome& outcome,
                     int first_interval)
        : problem_(problem), series_(series), worker_(worker), stop_(stop), terms_(outcome),
          n_(problem.n), neq_(problem.neq), omega_(problem.system_size),
          root_omega_(std::sqrt(omega_)), first_interval_(std::max(first_interval, 0))
    {
    }

    double run()
    {
        if (series_.nrows < 2)
            return 0.0;
        switch (problem_.method) {
        case method_molecules:
            restarting(1.0);
            break;
        case method_concentrations:
            restarting(omega_);
            break;
        case method_by_interval:
            by_interval();
            break;
        case method_non_restarting:
            non_restarting();
            break;
        default:
            break;
        }
        return terms_.sum();
    }

private:
    double time(int k) const { return series_.times[(series_.first + k) * series_.row_step]; }

    // The counts of row k, gathered into the worker's row (which the next
    // call overwrites).
    const double* counts(int k)
    {
        const double* row = series_.counts + (series_.first + k) * series_.row_step;
        double* into = worker_.row.data();
        for (int j = 0; j < n_; ++j) {
            const int column = problem_.species_column.empty() ? j : problem_.species_column[j];
            into[j] = row[column * series_.column_step];
        }
        return into;
    }
    double* state(int slot) { return worker_.states.data() + static_cast<std::ptrdiff_t>(slot) * neq_; }

    void start_state(double* y, const double* counts, double scale) const
    {
        for (int j = 0; j < n_; ++j)
            y[j] = counts[j] / scale;
        for (int k = n_; k < neq_; ++k)
            y[k] = 0.0;
    }

    // Keeps phi; V to zero and m to the observed deviation from phi.
    void reset_fluctuations(double* y, const double* counts) const
    {
        for (int k = n_; k < neq_ - n_; ++k)
            y[k] = 0.0;
        for (int j = 0; j < n_; ++j)
            y[neq_ - n_ + j] = counts[j] / root_omega_ - root_omega_ * y[j];
    }

    void advance(int count)
    {
        advance_intervals(problem_, worker_, worker_.group.data(), count, stop_);
    }

    // The observation counts, with the covariance scale times V of y and
    // the mean already in the density's scratch, scored.
    double score(const double* y, const double* counts, double scale)
    {
        DensityScratch& density = worker_.density;
        for (int j = 0; j < n_; ++j)
            density.x[j] = counts[j];
        int k = n_;
        for (int i = 0; i < n_; ++i) {
            for (int j = i; j < n_; ++j) {
                const double v = scale * y[k++];
                density.sigma[static_cast<std::ptrdiff_t>(i) * n_ + j] = v;
                density.sigma[static_cast<std::ptrdiff_t>(j) * n_ + i] = v;
            }
        }
        if (problem_.covariance == CovarianceRule::full_rank)
            return log_density_full_rank(density);
        // The state is integrated with rtol and atol on the scale that
        // scale multiplies into counts.
        return log_density(density, VarianceResolution{problem_.rtol, scale * problem_.atol});
    }

    // Codes 0 and 1: every interval restarts at its first row, so a group
    // of intervals can be advanced together.
    void restarting(double scale)
    {
        const int pairs = series_.nrows - 1;
        for (int first = first_interval_; first < pairs; first += interval_group_size) {
            const int count = std::min(interval_group_size, pairs - first);
            for (int g = 0; g < count; ++g) {
                double* y = state(g);
                start_state(y, counts(first + g), scale);
                worker_.group[g] = IntervalState{y, time(first + g), time(first + g + 1)};
            }
            advance(count);
            for (int g = 0; g < count; ++g) {
                const double* y = state(g);
                for (int j = 0; j < n_; ++j)
                    worker_.density.mean[j] = scale * y[j];
                const double term = score(y, counts(first + g + 1), scale);
                terms_.add(term, worker_.density, time(first + g), time(first + g + 1));
            }
        }
    }

    double score_fluctuating(const double* y, const double* counts)
    {
        for (int j = 0; j < n_; ++j)
            worker_.density.mean[j] = omega_ * y[j] + root_omega_ * y[neq_ - n_ + j];
        return score(y, counts, omega_);
    }

    // Code 3: phi from the first row up to the interval's start, the
    // fluctuations reset there, then on to its end; in two groups.
    void by_interval()
    {
        const int pairs = series_.nrows - 1;
        const double t_first = time(0);
        for (int first = first_interval_; first < pairs; first += interval_group_size) {
            const int count = std::min(interval_group_size, pairs - first);
            int later = 0;
            for (int g = 0; g < count; ++g) {
                double* y = state(g);
                start_state(y, counts(0), omega_);
                const double t_from = time(first + g);
                // Written so that a NaN time takes the first-interval branch.
                if (t_from - t_first > first_interval_span)
                    worker_.group[later++] = IntervalState{y, t_first, t_from};
            }
            advance(later);
            for (int g = 0; g < count; ++g) {
                double* y = state(g);
                const double t_from = time(first + g);
                if (t_from - t_first > first_interval_span)
                    reset_fluctuations(y, counts(first + g));
                worker_.group[g] = IntervalState{y, t_from, time(first + g + 1)};
            }
            advance(count);
            for (int g = 0; g < count; ++g) {
                const double term = score_fluctuating(state(g), counts(first + g + 1));
                terms_.add(term, worker_.density, time(first + g), time(first + g + 1));
            }
        }
    }

    // Code 4: one state carried through the series, interval by interval.
    void non_restarting()
    {
        double* y = state(0);
        start_state(y, counts(0), omega_);
        for (int r = 0; r + 1 < series_.nrows; ++r) {
            if (r > 0)
                reset_fluctuations(y, counts(r));
            worker_.group[0] = IntervalState{y, time(r), time(r + 1)};
            advance(1);
            const double term = score_fluctuating(y, counts(r + 1));
            terms_.add(term, worker_.density, time(r), time(r + 1));
        }
    }

    const LikelihoodProblem& problem_;
    const ObservedSeries& series_;
    EvaluationWorker& worker_;
    const StopCheck& stop_;
    TermSum terms_;
    const int n_;
    const int neq_;
    const double omega_;
    const double root_omega_;
    const int first_interval_;
};

}  // namespace

void evaluate_series(const LikelihoodProblem& problem, const ObservedSeries& series,
                     const double* theta, EvaluationWorker& worker, const StopCheck& stop,
                     SeriesOutcome& outcome, int first_interval)
{
    outcome.clear();
    std::copy(theta, theta + problem.npar, worker.theta.begin());
    if (problem.nconstant > 0)
        std::copy(series.constants, series.constants + problem.nconstant,
                  worker.theta.begin() + problem.npar);
    worker.inputs = series.inputs;
    // The repeat guards count within one series, as they do within one call
    // of the library's entry point.
    reset_repeat_guards(worker.integration.solver.state());
    reset_repeat_guards(worker.structured.solver.state());
    std::vector<SolverMessage>& messages = worker.integration.solver.messages;
    messages.clear();
    const PieceCounts counts(worker.integration.solver, worker.structured.solver,
                             problem.piece_budget(series));
    capture_failure(outcome, [&] {
        SeriesEvaluation evaluation(problem, series, worker, stop, outcome, first_interval);
        outcome.value = evaluation.run();
    });
    counts.finish(outcome);
    // An interrupt (RUnwind) or a stop goes on to the caller; the lines are
    // of no use then.
    outcome.solver_lines.swap(messages);
    // The terms leave an error only where an observation contradicts its
    // prediction.
    if (!outcome.failed && !outcome.error.empty()) {
        outcome.status = EvaluationStatus::contradicted;
    } else if (!outcome.failed && std::isnan(outcome.value)) {
        outcome.error = undefined_loglik_message;
        outcome.status = EvaluationStatus::undefined;
    }
}

}  // namespace tovi
