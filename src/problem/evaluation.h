// Many pieces of likelihood work at once, on worker threads: what the
// likelihood problems of counted data (src/problem) and of the observation
// filter (src/observation) share.
//
// A piece of work writes only its own outcome; the R thread adds the
// outcomes up in a fixed order once every worker has been joined, so the
// values do not depend on how many threads there were. Nothing a worker runs
// may call R or the host layer: failures, notes and solver messages travel
// in the outcome.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "solver/outcome.h"
#include "solver/solver.h"
#include "support/error.h"

namespace tovi {

// What tells a running evaluation to stop. On the R thread it looks for a
// user interrupt at most every few milliseconds (and throws tovi::RUnwind
// when there is one); on a worker it throws EvaluationStopped once the R
// thread has raised the flag.
struct EvaluationStopped {};

class StopCheck {
public:
    // The R thread's check.
    StopCheck() = default;
    // A worker's check of flag.
    explicit StopCheck(const std::atomic<bool>* flag) : flag_(flag) {}
    void operator()() const;

private:
    const std::atomic<bool>* flag_ = nullptr;
};

// The result of one piece of work: a piece of a series at one point.
struct SeriesOutcome {
    double value = 0.0;
    bool failed = false;  // the evaluation threw (the solver failed)
    EvaluationStatus status = EvaluationStatus::ok;
    std::string error;      // its message
    RateLawFault fault;     // the rate law it is about, when rate_law
    bool rate_law = false;  // set with failed, whenever it is set
    std::string note;       // why the first undefined term is undefined
    FailedRun run;          // the failed integration, for status solver and budget
    // Where the first term that is not a number or is -Inf was scored: the
    // end of its interval and the species at fault (1-based, 0 for none).
    double time = std::numeric_limits<double>::quiet_NaN();
    int species = 0;
    // Solver steps, right-hand-side calls and stiff restarts of the piece.
    long long steps = 0;
    long long rhs_calls = 0;
    long long stiff_restarts = 0;
    std::vector<SolverMessage> solver_lines;

    // Back to the state of a piece not yet evaluated.
    void clear()
    {
        value = 0.0;
        failed = false;
        rate_law = false;
        status = EvaluationStatus::ok;
        error.clear();
        note.clear();
        run = FailedRun();
        time = std::numeric_limits<double>::quiet_NaN();
        species = 0;
        steps = rhs_calls = stiff_restarts = 0;
        solver_lines.clear();
    }
};

// Runs body, the work of one piece, writing the failure of a tovi::Error or
// any other standard exception into outcome (with the facts of a failed
// integration, outcome.h); RUnwind (an interrupt on the R thread) and
// EvaluationStopped go on to the caller.
template <typename Body>
void capture_failure(SeriesOutcome& outcome, Body&& body)
{
    try {
        body();
    } catch (const Error& error) {
        outcome.failed = true;
        outcome.error = error.what();
        outcome.status = failure_status(outcome.error, outcome.run);
        outcome.rate_law = error.rate_law_fault() != nullptr;
        if (outcome.rate_law) {
            outcome.fault = *error.rate_law_fault();
            outcome.status = EvaluationStatus::rate_law;
            outcome.time = outcome.fault.time;
        }
    } catch (const std::bad_alloc&) {
        outcome.failed = true;
        outcome.status = EvaluationStatus::internal;
        outcome.error = "tovi: out of memory";
    } catch (const RUnwind&) {
        throw;
    } catch (const std::exception& error) {
        outcome.failed = true;
        outcome.status = EvaluationStatus::internal;
        outcome.error = std::string("tovi: internal error: ") + error.what();
    }
}

// The share of a point's step budget (-1: none) that a piece of
// `intervals` of the point's `total` intervals may take: in proportion,
// rounded up, at least one step.
inline long long share_of_budget(long long budget, long long intervals, long long total)
{
    if (budget < 0)
        return -1;
    if (total <= 0 || intervals >= total)
        return std::max(1LL, budget);
    const double share = std::ceil(static_cast<double>(budget) * static_cast<double>(intervals) /
                                   static_cast<double>(total));
    return std::max(1LL, static_cast<long long>(share));
}

// The solver steps, right-hand-side calls and stiff restarts that one
// piece takes on a worker's two solver records (the dense and the
// structured runs), and the piece's step budget, given to both while it
// lives: made before the piece's work, finish writes the counts into its
// outcome, and the budget leaves the records with it on every path (an
// interrupt among them).
class PieceCounts {
public:
    PieceCounts(SolverRecord& dense, SolverRecord& structured, long long budget)
        : dense_(dense), structured_(structured), steps_(dense.steps + structured.steps),
          rhs_calls_(dense.rhs_calls + structured.rhs_calls),
          restarts_(dense.stiff_restarts + structured.stiff_restarts)
    {
        dense_.step_budget = budget;
        structured_.step_budget = budget;
    }
    ~PieceCounts()
    {
        dense_.step_budget = -1;
        structured_.step_budget = -1;
    }
    PieceCounts(const PieceCounts&) = delete;
    PieceCounts& operator=(const PieceCounts&) = delete;

    void finish(SeriesOutcome& outcome) const
    {
        outcome.steps = dense_.steps + structured_.steps - steps_;
        outcome.rhs_calls = dense_.rhs_calls + structured_.rhs_calls - rhs_calls_;
        outcome.stiff_restarts = dense_.stiff_restarts + structured_.stiff_restarts - restarts_;
    }

private:
    SolverRecord& dense_;
    SolverRecord& structured_;
    const long long steps_;
    const long long rhs_calls_;
    const long long restarts_;
};

// The pieces of one evaluation, as the worker team runs them: piece item
// writes outcomes[item].
class ParallelWork {
public:
    explicit ParallelWork(std::vector<SeriesOutcome>& outcomes) : outcomes_(outcomes) {}

    // Makes workers 0 .. count - 1 ready; called on the R thread.
    virtual void reserve_workers(int count) = 0;
    // Does piece item on worker's records, writing only the piece's own
    // outcome. Throws nothing but EvaluationStopped (from a worker's stop
    // check) and tovi::RUnwind (from the R thread's).
    virtual void run_item(long long item, int worker, const StopCheck& stop) = 0;

    // Records that piece item ended with an exception run_item let through.
    void item_failed(long long item, const char* message)
    {
        SeriesOutcome& outcome = outcomes_[static_cast<std::size_t>(item)];
        outcome.failed = true;
        outcome.status = EvaluationStatus::internal;
        outcome.error = message;
    }

protected:
    ~ParallelWork() = default;

    std::vector<SeriesOutcome>& outcomes_;
};

// Runs pieces 0 .. items - 1 of work on up to threads threads: fewer where
// seconds_per_item (the time a piece took in the previous evaluation, -1
// before the first) says the work is too little to share, one for a first
// evaluation, and all on the calling (R) thread when one is used. The
// pieces are taken in turn by the next free worker. While workers run, the
// R thread looks for an interrupt every few milliseconds; on one it stops
// and joins the workers and throws tovi::RUnwind. Leaves the time a piece
// took in seconds_per_item.
void run_work(ParallelWork& work, long long items, int threads, double& seconds_per_item);

}  // namespace tovi
