#pragma once

// `Task<T>`: a piece of work on its own thread, with cooperative cancellation.
//
// - The body is `T()` or `T(std::stop_token)`. It runs on a new thread with a snapshot of
//   the creator's task context (bindings made by the creator afterwards are not seen);
//   `Task<T>::detached(body)` starts with an empty context instead.
// - `cancel()` triggers the task's stop token. Inside the body, `Task<>::isCancelled()` and
//   `Task<>::currentStopToken()` answer for the running task (false / an empty token on
//   threads that are not running a task body: queue jobs, the main thread, ...). Pass the
//   token to blocking waits (`Future::get(token)`, `Subscription::next(token)`,
//   `FifoMutex::lock(token)`, `Clock::sleepFor(d, token)`) so that cancelling wakes them.
// - `get()` waits for the body to end and returns its value or rethrows its exception;
//   it may be called once. `wait()` waits without consuming the result. Both also wait
//   for the task's thread to exit, so after they return the task holds nothing any more.
// - Destroying a handle whose task still runs requests cancellation and then waits for the
//   body to return (std::jthread semantics). Keep the handle for as long as the work may
//   run; work that must outlive its creator belongs to an owner that outlives it. (A handle
//   destroyed by its own body does not wait: the thread is detached and ends with the body.)
// - A handle is used from one thread at a time (like std::thread); `cancel()` may be called
//   from any thread.

#include <chrono>
#include <concepts>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "VeltoBase/Concurrency/Future.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::base {

namespace detail {

// Marks the calling thread as running a task body with `token` for the scope.
class RunningTaskScope {
public:
    explicit RunningTaskScope(const std::stop_token& token) noexcept;
    ~RunningTaskScope();
    RunningTaskScope(const RunningTaskScope&) = delete;
    RunningTaskScope& operator=(const RunningTaskScope&) = delete;

private:
    const std::stop_token* previous_;
};

template <class F>
struct TaskBodyResult {
    using type = std::invoke_result_t<F&>;
};
template <class F>
requires std::invocable<F&, std::stop_token>
struct TaskBodyResult<F> {
    using type = std::invoke_result_t<F&, std::stop_token>;
};

}  // namespace detail

class TaskBase {
public:
    // Whether the task whose body runs on this thread was asked to stop.
    static bool isCancelled() noexcept;
    // The stop token of the task whose body runs on this thread; an empty token elsewhere.
    static std::stop_token currentStopToken() noexcept;
};

template <class T = void>
class Task : public TaskBase {
public:
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Task>) &&
        (std::invocable<std::decay_t<F>&> ||
         std::invocable<std::decay_t<F>&, std::stop_token>)explicit Task(F&& body)
        : Task(TaskContext::current(), std::forward<F>(body)) {}

    template <class F>
    static Task detached(F&& body) {
        return Task(TaskContext(), std::forward<F>(body));
    }

    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            finish();
            state_ = std::move(other.state_);
            stop_ = std::move(other.stop_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { finish(); }

    void cancel() noexcept { stop_.request_stop(); }
    bool isCancelRequested() const noexcept { return stop_.stop_requested(); }

    // Whether the body has returned (or thrown).
    bool isFinished() const { return checked().isReady(); }

    void wait() {
        checked().wait();
        if (thread_.joinable()) thread_.join();
    }

    // Waits at most `timeout` for the body to end; true when it has.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) {
        if (!checked().waitUntil(std::chrono::steady_clock::now() + timeout)) return false;
        if (thread_.joinable()) thread_.join();
        return true;
    }

    T get() {
        wait();
        auto state = std::exchange(state_, nullptr);
        if constexpr (std::is_void_v<T>) {
            state->take();
        } else {
            return state->take();
        }
    }

private:
    template <class F>
    Task(TaskContext context, F&& body) : state_(std::make_shared<detail::FutureState<T>>()) {
        thread_ =
            std::thread([state = state_, token = stop_.get_token(), context = std::move(context),
                         body = std::decay_t<F>(std::forward<F>(body))]() mutable {
                TaskContext::Install install(std::move(context));
                detail::RunningTaskScope running(token);
                try {
                    if constexpr (std::invocable<std::decay_t<F>&, std::stop_token>) {
                        if constexpr (std::is_void_v<T>) {
                            body(token);
                            state->setValue({});
                        } else {
                            state->setValue(body(token));
                        }
                    } else {
                        if constexpr (std::is_void_v<T>) {
                            body();
                            state->setValue({});
                        } else {
                            state->setValue(body());
                        }
                    }
                } catch (...) {
                    state->setError(std::current_exception());
                }
            });
    }

    detail::FutureState<T>& checked() const {
        if (!state_) throw std::logic_error("use of a task whose result was taken or moved");
        return *state_;
    }

    void finish() noexcept {
        if (!thread_.joinable()) return;
        stop_.request_stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            // The handle is destroyed by its own body (it dropped the handle's owner): the
            // thread cannot wait for itself, and it is about to end anyway.
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    std::shared_ptr<detail::FutureState<T>> state_;
    std::stop_source stop_;
    std::thread thread_;
};

template <class F>
Task(F) -> Task<typename detail::TaskBodyResult<std::decay_t<F>>::type>;

}  // namespace velto::base
