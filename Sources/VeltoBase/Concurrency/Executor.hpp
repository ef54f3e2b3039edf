#pragma once

// Where jobs run.
//
// An `Executor` accepts jobs from any thread. `execute(job)` captures the caller's task
// context and the executor re-installs it around the job, so task-local bindings follow work
// wherever it is sent. Implementations here: `InlineExecutor` (runs the job at once on the
// calling thread), `SerialQueue` and `MainExecutor`.
//
// A job should not throw: an exception that escapes a job has nobody to receive it, so it is
// handed to the uncaught-job-error handler (by default a line on standard error) and the
// executor goes on with the next job. Use `SerialQueue::submit` and futures for work whose
// failure somebody awaits.
//
// An executor must outlive every job and callback that was handed to it.

#include <exception>
#include <functional>

#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::base {

using Job = std::move_only_function<void()>;

class Executor {
public:
    Executor() = default;
    virtual ~Executor() = default;
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Runs `job` with the caller's task context installed.
    void execute(Job job) { schedule(TaskContext::current(), std::move(job)); }
    // Runs `job` with `context` installed (for callers that captured the context earlier,
    // such as a callback registered by one thread and triggered by another).
    void execute(TaskContext context, Job job) { schedule(std::move(context), std::move(job)); }

protected:
    virtual void schedule(TaskContext context, Job job) = 0;

    // Runs a job under its context; an escaping exception goes to the uncaught-job-error
    // handler.
    static void runJob(const TaskContext& context, Job& job) noexcept;
};

// Runs each job immediately on the thread that submits it.
class InlineExecutor final : public Executor {
public:
    static InlineExecutor& shared();

protected:
    void schedule(TaskContext context, Job job) override { runJob(context, job); }
};

// Receives exceptions that escaped jobs and callbacks. The logging layer installs one that
// writes to the log; the default writes one line to standard error. Pass an empty function
// to restore the default. The handler may be called from any thread.
using UncaughtJobErrorHandler = std::function<void(std::exception_ptr)>;
void setUncaughtJobErrorHandler(UncaughtJobErrorHandler handler);
void reportUncaughtJobError(std::exception_ptr error) noexcept;

namespace detail {
// The serial queue whose job is running on the calling thread, or null. Used to refuse a
// wait that could never end (a job waiting for work queued behind itself).
const void* currentSerialQueue() noexcept;
}  // namespace detail

}  // namespace velto::base
