#pragma once

// `SerialQueue`: jobs run strictly one after another, in the order they were submitted.
//
// - `submit(f)` queues `f` and returns a `Future` of its result (its exception travels in
//   the future). `execute(job)` (from Executor) queues a job whose result nobody awaits.
//   Each job runs with the task context of the thread that submitted it.
// - Order: FIFO by the time `submit`/`execute` took the queue's lock; one job at a time,
//   so a job sees every effect of the jobs before it.
// - Thread: a worker thread is started when work arrives and ends after an idle period
//   (`idleWorkerLifetime`, 200 ms by default), so idle queues cost no thread. The thread is an
//   implementation detail: jobs must not rely on thread identity across jobs (use `isCurrent()`).
// - A job must never wait for work that needs its own queue: the later job cannot start
//   while the waiting one occupies the queue. Waiting on such a future throws
//   std::logic_error instead of hanging.
// - Destruction runs every job already queued, then waits for the worker to exit. Jobs
//   submitted while the queue is being destroyed (by its own draining jobs) are refused:
//   their futures fail with `BrokenPromise`, plain `execute` jobs are destroyed unrun.
//   When the queue is destroyed on its own worker (a job, or what a job released, dropped
//   the queue's owner), the destructor cannot wait for itself: it returns at once and the
//   worker runs the remaining jobs and ends on its own.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoBase/Concurrency/Future.hpp"

namespace velto::base {

class SerialQueue final : public Executor {
public:
    static constexpr std::chrono::milliseconds kDefaultIdleLifetime{200};

    explicit SerialQueue(std::string label = {},
                         std::chrono::milliseconds idleWorkerLifetime = kDefaultIdleLifetime);
    ~SerialQueue() override;

    template <class F>
    auto submit(F&& job) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        Promise<R> promise;
        promise.state_->fulfillingQueue = core_.get();
        auto future = promise.future();
        const bool accepted =
            enqueue(TaskContext::current(),
                    [promise, job = std::decay_t<F>(std::forward<F>(job))]() mutable {
                        try {
                            if constexpr (std::is_void_v<R>) {
                                job();
                                promise.setValue();
                            } else {
                                promise.setValue(job());
                            }
                        } catch (...) {
                            promise.setException(std::current_exception());
                        }
                    });
        if (!accepted) {
            promise.setException(
                std::make_exception_ptr(BrokenPromise("the serial queue is shutting down")));
        }
        return future;
    }

    // Whether the calling thread is running a job of this queue.
    bool isCurrent() const noexcept { return detail::currentSerialQueue() == core_.get(); }

    const std::string& label() const noexcept;

protected:
    void schedule(TaskContext context, Job job) override;

private:
    struct Core;

    bool enqueue(TaskContext context, Job job);

    // Shared with the worker thread, so a worker that outlives the queue object (see
    // destruction above) still has its state.
    std::shared_ptr<Core> core_;
};

}  // namespace velto::base
