#pragma once

// One-shot results handed between threads: `Promise<T>` is the producing end, `Future<T>`
// the consuming end (T may be void).
//
// - A promise is resolved at most once: `setValue`/`setException` return false, and change
//   nothing, when it already was. Concurrent attempts are safe; exactly one wins.
// - Promise handles are copyable and share one producer side. When the last handle is
//   destroyed unresolved, the future fails with `BrokenPromise`, so nobody waits forever.
// - A future is a move-only, single-consumer handle (like std::future): `get()` blocks until
//   the result is there, then moves the value out or rethrows the stored exception, and
//   leaves the future invalid. Waiting (`wait`, `waitFor`, `isReady`) may be repeated.
// - `onComplete(executor, callback)` and `then(executor, f)` consume the future and run
//   the callback on `executor` once the result is there, with the task context of the
//   caller that registered it. The executor must outlive that delivery.
// - A job running on a `SerialQueue` that calls `get()`/`wait()` on a future that only a
//   later job of the same queue can resolve would deadlock; that wait throws
//   std::logic_error instead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::base {

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

template <class T>
using FutureValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class FutureState {
public:
    using Value = FutureValue<T>;

    bool setValue(Value value) {
        return resolve([&] { value_.emplace(std::move(value)); });
    }
    bool setError(std::exception_ptr error) {
        return resolve([&] { error_ = std::move(error); });
    }

    bool isReady() const {
        std::lock_guard lock(mutex_);
        return ready_;
    }

    void wait() {
        std::unique_lock lock(mutex_);
        if (ready_) return;
        refuseSelfWait();
        cv_.wait(lock, [&] { return ready_; });
    }

    template <class Clock, class Duration>
    bool waitUntil(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(mutex_);
        if (ready_) return true;
        refuseSelfWait();
        return cv_.wait_until(lock, deadline, [&] { return ready_; });
    }

    // False when `token` was triggered before the result arrived.
    bool wait(std::stop_token token) {
        // Registered before taking the lock: the callback runs at once, on this thread, when
        // the token is already triggered, and it takes the lock itself.
        std::stop_callback wake(token, [this] {
            std::lock_guard guard(mutex_);
            cv_.notify_all();
        });
        std::unique_lock lock(mutex_);
        if (ready_) return true;
        refuseSelfWait();
        cv_.wait(lock, [&] { return ready_ || token.stop_requested(); });
        return ready_;
    }

    // Moves the result out; only after the state is ready, and only once.
    Value take() {
        std::lock_guard lock(mutex_);
        if (error_) std::rethrow_exception(error_);
        return std::move(*value_);
    }

    // Runs `continuation` once the state is ready: at once on this thread when it already
    // is, otherwise on the thread that resolves it.
    void setContinuation(std::move_only_function<void()> continuation) {
        {
            std::lock_guard lock(mutex_);
            if (!ready_) {
                continuation_ = std::move(continuation);
                return;
            }
        }
        continuation();
    }

    std::atomic<long> promiseHandles{0};
    std::atomic<bool> futureRetrieved{false};
    // The serial queue whose job resolves this state, when there is one; set before the
    // state is shared.
    const void* fulfillingQueue = nullptr;

private:
    template <class Fill>
    bool resolve(Fill fill) {
        std::move_only_function<void()> continuation;
        {
            std::lock_guard lock(mutex_);
            if (ready_) return false;
            fill();
            ready_ = true;
            continuation = std::move(continuation_);
            cv_.notify_all();
        }
        if (continuation) continuation();
        return true;
    }

    void refuseSelfWait() const {
        if (fulfillingQueue != nullptr && fulfillingQueue == currentSerialQueue()) {
            throw std::logic_error(
                "a serial queue job waits for a later job of its own queue: it would never end");
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::optional<Value> value_;
    std::exception_ptr error_;
    std::move_only_function<void()> continuation_;
};

template <class F, class T>
struct ContinuationResult {
    using type = std::invoke_result_t<F&, T>;
};
template <class F>
struct ContinuationResult<F, void> {
    using type = std::invoke_result_t<F&>;
};

}  // namespace detail

template <class T>
class Future {
public:
    // An invalid future (no state); `valid()` is false.
    Future() = default;
    Future(Future&&) noexcept = default;
    Future& operator=(Future&&) noexcept = default;
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;

    // A future that is already resolved.
    static Future ready(detail::FutureValue<T> value = {}) {
        auto state = std::make_shared<detail::FutureState<T>>();
        state->setValue(std::move(value));
        return Future(std::move(state));
    }
    static Future failed(std::exception_ptr error) {
        auto state = std::make_shared<detail::FutureState<T>>();
        state->setError(std::move(error));
        return Future(std::move(state));
    }

    bool valid() const noexcept { return state_ != nullptr; }
    bool isReady() const { return checked().isReady(); }
    void wait() const { checked().wait(); }

    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
        return checked().waitUntil(std::chrono::steady_clock::now() + timeout);
    }

    // Blocks for the result, then returns it or rethrows the stored exception.
    T get() {
        checked().wait();
        return take();
    }

    // As get(), but throws CancellationError when `token` is triggered first. The future
    // stays valid then, so the result can still be collected later.
    T get(std::stop_token token) {
        if (!checked().wait(std::move(token))) throw CancellationError();
        return take();
    }

    // Calls `callback` with the ready future on `executor`, under the caller's task
    // context. Consumes this future.
    void onComplete(Executor& executor, std::move_only_function<void(Future<T>)> callback) && {
        auto state = std::exchange(state_, nullptr);
        if (!state) throw std::logic_error("onComplete on an invalid future");
        auto* raw = state.get();
        raw->setContinuation([state = std::move(state), &executor, context = TaskContext::current(),
                              callback = std::move(callback)]() mutable {
            executor.execute(std::move(context),
                             [state = std::move(state), callback = std::move(callback)]() mutable {
                                 callback(Future<T>(std::move(state)));
                             });
        });
    }

    // A future of `f(value)` (or `f()` for void), run on `executor` under the caller's task
    // context once this one succeeds; this future's exception passes through without
    // calling f, and an exception from f fails the new future. Consumes this future.
    template <class F>
    auto then(Executor& executor,
              F f) && -> Future<typename detail::ContinuationResult<F, T>::type> {
        using U = typename detail::ContinuationResult<F, T>::type;
        Promise<U> promise;
        auto next = promise.future();
        std::move(*this).onComplete(
            executor, [promise = std::move(promise), f = std::move(f)](Future<T> done) mutable {
                try {
                    if constexpr (std::is_void_v<T> && std::is_void_v<U>) {
                        done.get();
                        f();
                        promise.setValue();
                    } else if constexpr (std::is_void_v<T>) {
                        done.get();
                        promise.setValue(f());
                    } else if constexpr (std::is_void_v<U>) {
                        f(done.get());
                        promise.setValue();
                    } else {
                        promise.setValue(f(done.get()));
                    }
                } catch (...) {
                    promise.setException(std::current_exception());
                }
            });
        return next;
    }

private:
    template <class>
    friend class Promise;
    template <class>
    friend class Future;

    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

    detail::FutureState<T>& checked() const {
        if (!state_) throw std::logic_error("use of an invalid future");
        return *state_;
    }

    T take() {
        auto state = std::exchange(state_, nullptr);
        if constexpr (std::is_void_v<T>) {
            state->take();
        } else {
            return state->take();
        }
    }

    std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
class Promise {
public:
    Promise() : state_(std::make_shared<detail::FutureState<T>>()) {
        state_->promiseHandles.store(1, std::memory_order_relaxed);
    }
    Promise(const Promise& other) noexcept : state_(other.state_) {
        if (state_) state_->promiseHandles.fetch_add(1, std::memory_order_relaxed);
    }
    Promise(Promise&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Promise& operator=(Promise other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Promise() { release(); }

    // The consuming end; may be taken once.
    Future<T> future() {
        if (!state_ || state_->futureRetrieved.exchange(true)) {
            throw std::logic_error("the future of this promise was already taken");
        }
        return Future<T>(state_);
    }

    bool setValue() requires std::is_void_v<T> { return state_ && state_->setValue({}); }
    template <class U>
    requires(!std::is_void_v<T> &&
             std::is_constructible_v<detail::FutureValue<T>, U&&>) bool setValue(U&& value) {
        return state_ && state_->setValue(detail::FutureValue<T>(std::forward<U>(value)));
    }
    bool setException(std::exception_ptr error) {
        return state_ && state_->setError(std::move(error));
    }

    bool isResolved() const { return state_ && state_->isReady(); }

private:
    friend class SerialQueue;

    void release() noexcept {
        if (state_ && state_->promiseHandles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            try {
                state_->setError(std::make_exception_ptr(BrokenPromise()));
            } catch (...) {
                // Allocating the error failed; the waiter then blocks, which is all we can do.
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace velto::base
