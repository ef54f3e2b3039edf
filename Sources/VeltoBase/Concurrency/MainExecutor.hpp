#pragma once

// `MainExecutor`: the executor of the process's main thread, where all user-interface work
// runs. Other threads reach the main thread only by posting jobs here.
//
// The main thread is the thread that started the process (recorded during static
// initialisation). Jobs are queued FIFO and run on the main thread under the task context
// of the poster.
//
// Two ways to run the jobs:
// - Built-in run loop (tests and command-line tools): the main thread calls `runOnce()`,
//   `runPending()` or `runUntil(...)`.
// - A backend (the application binds Qt's event loop): `setBackend(backend)`; from then on
//   `Backend::wakeUp()` is called, from the posting thread, whenever a job arrives in an
//   empty queue, and the backend arranges for `runPending()` to be called on the main thread
//   (for example with a queued invocation on the application object).
//
// The run-loop calls throw std::logic_error when called from another thread. The main
// thread never blocks on a future: use `runUntil(future)` in tools and tests, callbacks in
// the application.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoBase/Concurrency/Future.hpp"

namespace velto::base {

class MainExecutor final : public Executor {
public:
    class Backend {
    public:
        virtual ~Backend() = default;
        // A job arrived in an empty queue. Called from any thread with the executor's lock
        // held: it must not block and must not call back into the executor.
        virtual void wakeUp() = 0;
    };

    static MainExecutor& shared();
    static bool isMainThread() noexcept;

    void post(Job job) { execute(std::move(job)); }

    // Runs the oldest queued job, if any, without waiting. True when one ran.
    bool runOnce();
    // Runs the jobs queued at the time of the call (not those they post); returns how many.
    std::size_t runPending();
    // Runs jobs as they arrive until `done()` is true; `done` is checked before waiting and
    // after every job, so whatever makes it true must post a job (or be one).
    void runUntil(const std::function<bool()>& done);
    // Runs jobs until `future` is resolved, then returns its value or rethrows.
    template <class T>
    T runUntil(Future<T> future) {
        std::optional<Future<T>> ready;
        std::move(future).onComplete(*this,
                                     [&ready](Future<T> done) { ready.emplace(std::move(done)); });
        runUntil([&ready] { return ready.has_value(); });
        return ready->get();
    }

    // Null restores the built-in run loop. The backend must outlive its installation.
    void setBackend(Backend* backend);

    std::size_t pendingCount() const;

protected:
    void schedule(TaskContext context, Job job) override;

private:
    MainExecutor() = default;

    struct Item {
        TaskContext context;
        Job job;
    };

    static void requireMainThread(const char* operation);
    std::optional<Item> pop();

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Item> items_;
    Backend* backend_ = nullptr;
};

}  // namespace velto::base
