// Many points at once: every (point, series) pair is one piece of work,
// taken in turn by the next free worker thread. Each piece writes only its
// own outcome, and the R thread adds them up afterwards in series order, so
// the values do not depend on how many threads there were or which one did
// what.
//
// The threads live for one call only: a session that forks (parallel's
// mclapply, future's multicore plan) must not carry threads it cannot use,
// and starting a few threads costs far less than one evaluation.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "host.h"
#include "problem.h"

namespace tovi {

namespace {

// The R thread's look for an interrupt while the workers run.
constexpr std::chrono::milliseconds interrupt_interval(5);

// Starting a thread and handing it work costs some tens of microseconds; a
// thread is started only for at least this much work.
constexpr double least_seconds_per_thread = 2e-4;

using Clock = std::chrono::steady_clock;

class WorkerTeam {
public:
    WorkerTeam(LikelihoodProblem& problem, const double* points, long long items)
        : problem_(problem), points_(points), items_(items)
    {
    }

    // Stops the workers that are still busy and waits for them, on every
    // path out of the call (an interrupt among them).
    ~WorkerTeam()
    {
        stop_.store(true, std::memory_order_relaxed);
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    // Starts up to count workers; returns how many could be started.
    int start(int count)
    {
        threads_.reserve(static_cast<std::size_t>(count));
        for (int w = 0; w < count; ++w) {
            EvaluationWorker* worker = problem_.workers[static_cast<std::size_t>(w)].get();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            try {
                threads_.emplace_back([this, worker] { work(*worker); });
            } catch (const std::system_error&) {
                // The machine gives no more threads: the ones running share
                // the work.
                std::lock_guard<std::mutex> lock(mutex_);
                --running_;
                break;
            }
        }
        return static_cast<int>(threads_.size());
    }

    // Waits on the R thread until every piece is done, looking for an
    // interrupt in between (which throws tovi::RUnwind).
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_.wait_for(lock, interrupt_interval, [this] { return running_ == 0; })) {
            lock.unlock();
            host_check_interrupt();
            lock.lock();
        }
    }

private:
    void work(EvaluationWorker& worker)
    {
        const StopCheck stop(&stop_);
        const int per_point = static_cast<int>(problem_.series.size());
        try {
            for (;;) {
                if (stop_.load(std::memory_order_relaxed))
                    break;
                const long long item = next_.fetch_add(1, std::memory_order_relaxed);
                if (item >= items_)
                    break;
                const long long point = item / per_point;
                const int series = static_cast<int>(item % per_point);
                SeriesOutcome& outcome = problem_.outcomes[static_cast<std::size_t>(item)];
                try {
                    evaluate_series(problem_, problem_.series[static_cast<std::size_t>(series)],
                                    points_ + point * problem_.npar, worker, stop, outcome);
                } catch (const EvaluationStopped&) {
                    throw;
                } catch (...) {
                    outcome.failed = true;
                    outcome.error = "tovi: unknown internal error";
                }
            }
        } catch (const EvaluationStopped&) {
            // The R thread is unwinding; what was done is not read.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        finished_.notify_one();
    }

    LikelihoodProblem& problem_;
    const double* points_;
    const long long items_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> next_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    int running_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace

void evaluate_points(LikelihoodProblem& problem, const double* points, int count, int threads)
{
    const int per_point = static_cast<int>(problem.series.size());
    const long long items = static_cast<long long>(count) * per_point;
    problem.outcomes.resize(static_cast<std::size_t>(items));
    if (items == 0)
        return;
    int wanted = static_cast<int>(std::min<long long>(std::max(threads, 1), items));
    if (problem.seconds_per_item < 0.0)
        wanted = 1;
    else
        wanted = static_cast<int>(std::max<double>(1.0, std::min<double>(
            wanted, items * problem.seconds_per_item / least_seconds_per_thread)));
    problem.reserve_workers(wanted);
    const Clock::time_point started = Clock::now();
    const auto record_time = [&](int used) {
        const std::chrono::duration<double> elapsed = Clock::now() - started;
        problem.seconds_per_item = elapsed.count() * used / static_cast<double>(items);
    };

    if (wanted > 1) {
        WorkerTeam team(problem, points, items);
        const int started_threads = team.start(wanted);
        if (started_threads > 0) {
            team.wait();
            record_time(started_threads);
            return;
        }
    }

    // On the R thread itself, piece after piece.
    const StopCheck stop;
    EvaluationWorker& worker = *problem.workers.front();
    for (long long item = 0; item < items; ++item) {
        const long long point = item / per_point;
        const int series = static_cast<int>(item % per_point);
        evaluate_series(problem, problem.series[static_cast<std::size_t>(series)],
                        points + point * problem.npar, worker, stop,
                        problem.outcomes[static_cast<std::size_t>(item)]);
    }
    record_time(1);
}

}  // namespace tovi
