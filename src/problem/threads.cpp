// Many pieces of work at once: each piece is taken in turn by the next free
// worker thread and writes only its own outcome, and the R thread adds them
// up afterwards in a fixed order, so the values do not depend on how many
// threads there were or which one did what.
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

#include "problem/evaluation.h"
#include "problem/problem.h"
#include "support/host.h"

namespace tovi {

void StopCheck::operator()() const
{
    if (flag_ == nullptr)
        host_poll_interrupt();
    else if (flag_->load(std::memory_order_relaxed))
        throw EvaluationStopped();
}

namespace {

// The R thread's look for an interrupt while the workers run.
constexpr std::chrono::milliseconds interrupt_interval(5);

// Starting a thread and handing it work costs some tens of microseconds; a
// thread is started only for at least this much work.
constexpr double least_seconds_per_thread = 2e-4;

using Clock = std::chrono::steady_clock;

class WorkerTeam {
public:
    WorkerTeam(ParallelWork& work, long long items) : work_(work), items_(items) {}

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
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            try {
                threads_.emplace_back([this, w] { run(w); });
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
    void run(int worker)
    {
        const StopCheck stop(&stop_);
        try {
            for (;;) {
                if (stop_.load(std::memory_order_relaxed))
                    break;
                const long long item = next_.fetch_add(1, std::memory_order_relaxed);
                if (item >= items_)
                    break;
                try {
                    work_.run_item(item, worker, stop);
                } catch (const EvaluationStopped&) {
                    throw;
                } catch (...) {
                    work_.item_failed(item, "tovi: unknown internal error");
                }
            }
        } catch (const EvaluationStopped&) {
            // The R thread is unwinding; what was done is not read.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        finished_.notify_one();
    }

    ParallelWork& work_;
    const long long items_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> next_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    int running_ = 0;
    std::vector<std::thread> threads_;
};

// The counts problem's pieces: every (point, piece of a series) pair.
class CountsWork final : public ParallelWork {
public:
    CountsWork(LikelihoodProblem& problem, const double* points)
        : ParallelWork(problem.outcomes), problem_(problem), points_(points),
          per_point_(static_cast<long long>(problem.series.size()))
    {
    }

    void reserve_workers(int count) override { problem_.reserve_workers(count); }

    void run_item(long long item, int worker, const StopCheck& stop) override
    {
        const long long point = item / per_point_;
        const std::size_t piece = static_cast<std::size_t>(item % per_point_);
        evaluate_series(problem_, problem_.series[piece], points_ + point * problem_.npar,
                        *problem_.workers[static_cast<std::size_t>(worker)], stop,
                        outcomes_[static_cast<std::size_t>(item)]);
    }

private:
    LikelihoodProblem& problem_;
    const double* points_;
    const long long per_point_;
};

}  // namespace

void run_work(ParallelWork& work, long long items, int threads, double& seconds_per_item)
{
    if (items == 0)
        return;
    int wanted = static_cast<int>(std::min<long long>(std::max(threads, 1), items));
    if (seconds_per_item < 0.0)
        wanted = 1;
    else
        wanted = static_cast<int>(std::max<double>(1.0, std::min<double>(
                                                            wanted, items * seconds_per_item / least_seconds_per_thread)));
    work.reserve_workers(wanted);
    const Clock::time_point started = Clock::now();
    const auto record_time = [&](int used) {
        const std::chrono::duration<double> elapsed = Clock::now() - started;
        seconds_per_item = elapsed.count() * used / static_cast<double>(items);
    };

    if (wanted > 1) {
        WorkerTeam team(work, items);
        const int started_threads = team.start(wanted);
        if (started_threads > 0) {
            team.wait();
            record_time(started_threads);
            return;
        }
    }

    // On the R thread itself, piece after piece.
    const StopCheck stop;
    for (long long item = 0; item < items; ++item)
        work.run_item(item, 0, stop);
    record_time(1);
}

void evaluate_points(LikelihoodProblem& problem, const double* points, int count, int threads)
{
    const long long items = static_cast<long long>(count) *
                            static_cast<long long>(problem.series.size());
    problem.outcomes.resize(static_cast<std::size_t>(items));
    CountsWork work(problem, points);
    run_work(work, items, threads, problem.seconds_per_item);
}

}  // namespace tovi
