#pragma once

// `AsyncStream<T>`: a broadcast of values from one producer side to any number of
// subscribers, each with its own buffer.
//
// Producer side (any thread): `yield(value)` hands a copy of value to every current
// subscriber (the last one gets the moved original; for large values stream
// `std::shared_ptr<const X>` so fan-out copies a pointer); `finish()` ends the stream.
// Destroying the stream finishes it. A subscriber sees only values yielded after it
// subscribed; to let values wait for a consumer that comes later (a single-consumer stream),
// subscribe when the stream is made and hand that subscription out.
//
// Each subscription buffers with its own policy: `BufferingPolicy::unbounded()` keeps
// everything, `bufferingNewest(n)` keeps the newest n and drops older unread values
// (`bufferingNewest(1)`: only the latest state matters).
//
// Consuming:
// - Blocking: `next()` returns the next value, or std::nullopt once the stream finished and
//   the buffer is empty, or the subscription was cancelled. `next(token)` returns
//   std::nullopt as soon as `token` is triggered, and then also cancels the subscription,
//   as cancelling a task that iterates a stream terminates that stream.
// - Callback: `subscribe(executor, onElement, onFinish)` delivers each value, in order and
//   one at a time, as a job on `executor` under the subscriber's task context; `onFinish`
//   follows the last value when the stream finished (not after a cancellation).
//
// A subscription ends with its owner: destroying it (or `cancel()`) unsubscribes and drops
// its buffer. After `cancel()` returns, no callback of that subscription runs any more (a
// callback running on another thread is waited for; one that cancels its own subscription
// is not).
//
// Termination: the `onTermination` handler given at subscribe is called exactly once per
// subscription, on the thread that ends it and with no lock held: with `finished` when the
// stream finishes (at `finish()`, while buffered values may still be read) or immediately
// for a subscription made after the finish; with `cancelled` when the subscription ends
// first (cancel, destruction, a triggered `next(token)`).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::base {

enum class StreamTermination { finished, cancelled };

class BufferingPolicy {
public:
    static BufferingPolicy unbounded() { return BufferingPolicy(0); }
    // Keeps the newest `limit` values (limit >= 1).
    static BufferingPolicy bufferingNewest(std::size_t limit) {
        if (limit == 0) throw std::invalid_argument("bufferingNewest needs a limit of at least 1");
        return BufferingPolicy(limit);
    }

    bool isUnbounded() const noexcept { return limit_ == 0; }
    // The buffer's limit; 0 for unbounded.
    std::size_t limit() const noexcept { return limit_; }

private:
    explicit BufferingPolicy(std::size_t limit) : limit_(limit) {}
    std::size_t limit_;
};

using StreamTerminationHandler = std::move_only_function<void(StreamTermination)>;

namespace detail {

template <class T>
struct StreamSubscriber {
    explicit StreamSubscriber(BufferingPolicy bufferingPolicy) : policy(bufferingPolicy) {}

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> buffer;
    const BufferingPolicy policy;
    bool ended = false;      // no value will be added any more
    bool cancelled = false;  // ended by the subscriber; the buffer is dropped
    int readersWaiting = 0;  // blocked in next(); a producer wakes them only then
    StreamTerminationHandler onTermination;

    // Callback delivery.
    Executor* executor = nullptr;
    TaskContext context;
    std::move_only_function<void(T)> onElement;
    std::move_only_function<void()> onFinish;
    bool drainScheduled = false;
    bool delivering = false;
    std::thread::id deliveringThread;

    template <class Ready>
    void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
        ++readersWaiting;
        changed.wait(lock, ready);
        --readersWaiting;
    }

    void push(T value) {
        if (!policy.isUnbounded() && buffer.size() >= policy.limit()) buffer.pop_front();
        buffer.push_back(std::move(value));
    }
};

template <class T>
struct StreamCore {
    std::mutex mutex;
    std::vector<std::shared_ptr<StreamSubscriber<T>>> subscribers;
    bool finished = false;
};

}  // namespace detail

template <class T>
class AsyncStream {
    using Subscriber = detail::StreamSubscriber<T>;
    using Core = detail::StreamCore<T>;

public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                cancel();
                core_ = std::move(other.core_);
                subscriber_ = std::move(other.subscriber_);
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }

        // Blocks for the next value; std::nullopt at the end.
        std::optional<T> next() {
            if (!subscriber_) return std::nullopt;
            auto& s = blocking();
            std::unique_lock lock(s.mutex);
            s.waitUntil(lock, [&] { return !s.buffer.empty() || s.ended; });
            return popLocked(s);
        }

        // As next(), but gives up when `token` is triggered: then cancels this
        // subscription and returns std::nullopt.
        std::optional<T> next(std::stop_token token) {
            if (!subscriber_) return std::nullopt;
            auto& s = blocking();
            {
                // Registered before the lock: runs at once when already triggered.
                std::stop_callback wake(token, [&s] {
                    std::lock_guard guard(s.mutex);
                    s.changed.notify_all();
                });
                std::unique_lock lock(s.mutex);
                if (!token.stop_requested()) {
                    s.waitUntil(lock, [&] {
                        return !s.buffer.empty() || s.ended || token.stop_requested();
                    });
                    if (!token.stop_requested()) return popLocked(s);
                }
            }
            cancel();
            return std::nullopt;
        }

        // The next value if one is buffered; never blocks.
        std::optional<T> tryNext() {
            if (!subscriber_) return std::nullopt;
            auto& s = blocking();
            std::lock_guard lock(s.mutex);
            return popLocked(s);
        }

        // Whether no value will come any more (ended and nothing left in the buffer).
        bool isFinished() const {
            if (!subscriber_) return true;
            std::lock_guard lock(subscriber_->mutex);
            return subscriber_->ended && subscriber_->buffer.empty();
        }

        // Unsubscribes; see the termination rules above. Idempotent.
        void cancel() noexcept {
            if (!subscriber_) return;
            auto core = std::move(core_);
            auto subscriber = std::move(subscriber_);
            AsyncStream::cancelSubscriber(*core, subscriber);
        }

    private:
        friend class AsyncStream;
        Subscription(std::shared_ptr<Core> core, std::shared_ptr<Subscriber> subscriber)
            : core_(std::move(core)), subscriber_(std::move(subscriber)) {}

        Subscriber& blocking() const {
            if (subscriber_->executor != nullptr) {
                throw std::logic_error("a callback subscription cannot be read with next()");
            }
            return *subscriber_;
        }

        static std::optional<T> popLocked(Subscriber& s) {
            if (s.buffer.empty()) return std::nullopt;
            std::optional<T> value(std::move(s.buffer.front()));
            s.buffer.pop_front();
            return value;
        }

        std::shared_ptr<Core> core_;
        std::shared_ptr<Subscriber> subscriber_;
    };

    AsyncStream() : core_(std::make_shared<Core>()) {}
    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            finish();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { finish(); }

    // A subscription read with next().
    Subscription subscribe(BufferingPolicy policy = BufferingPolicy::unbounded(),
                           StreamTerminationHandler onTermination = {}) {
        auto subscriber = std::make_shared<Subscriber>(policy);
        subscriber->onTermination = std::move(onTermination);
        return attach(std::move(subscriber));
    }

    // A subscription whose values are delivered to `onElement` on `executor`.
    Subscription subscribe(Executor& executor, std::move_only_function<void(T)> onElement,
                           std::move_only_function<void()> onFinish = {},
                           BufferingPolicy policy = BufferingPolicy::unbounded(),
                           StreamTerminationHandler onTermination = {}) {
        auto subscriber = std::make_shared<Subscriber>(policy);
        subscriber->onTermination = std::move(onTermination);
        subscriber->executor = &executor;
        subscriber->context = TaskContext::current();
        subscriber->onElement = std::move(onElement);
        subscriber->onFinish = std::move(onFinish);
        return attach(std::move(subscriber));
    }

    // Hands `value` to every subscriber; false (and nothing delivered) once finished.
    bool yield(T value) {
        std::vector<std::shared_ptr<Subscriber>> toDrain;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->finished) return false;
            auto& subscribers = core_->subscribers;
            for (std::size_t i = 0; i < subscribers.size(); ++i) {
                auto& s = *subscribers[i];
                bool wake = false;
                {
                    std::lock_guard subscriberLock(s.mutex);
                    if (i + 1 == subscribers.size()) {
                        s.push(std::move(value));
                    } else {
                        s.push(value);
                    }
                    if (s.executor == nullptr) {
                        wake = s.readersWaiting > 0;
                    } else if (!s.drainScheduled) {
                        s.drainScheduled = true;
                        toDrain.push_back(subscribers[i]);
                    }
                }
                // After unlocking, so the woken reader does not block on the subscriber's
                // lock at once; the core lock keeps the subscriber alive meanwhile.
                if (wake) s.changed.notify_one();
            }
        }
        for (auto& s : toDrain)
            scheduleDrain(std::move(s));
        return true;
    }

    // Ends the stream: every subscriber reads what it has buffered and then the end.
    // Idempotent.
    void finish() noexcept {
        if (!core_) return;
        std::vector<std::shared_ptr<Subscriber>> subscribers;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->finished) return;
            core_->finished = true;
            subscribers.swap(core_->subscribers);
        }
        for (auto& s : subscribers)
            endSubscriber(std::move(s));
    }

    bool isFinished() const {
        std::lock_guard lock(core_->mutex);
        return core_->finished;
    }

    std::size_t subscriberCount() const {
        std::lock_guard lock(core_->mutex);
        return core_->subscribers.size();
    }

private:
    Subscription attach(std::shared_ptr<Subscriber> subscriber) {
        bool late = false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->finished) {
                late = true;
            } else {
                core_->subscribers.push_back(subscriber);
            }
        }
        if (late) endSubscriber(subscriber);
        return Subscription(core_, std::move(subscriber));
    }

    // The stream finished: no more values; the buffer stays readable.
    static void endSubscriber(std::shared_ptr<Subscriber> s) noexcept {
        StreamTerminationHandler onTermination;
        bool drain = false;
        {
            std::lock_guard lock(s->mutex);
            if (s->ended) return;
            s->ended = true;
            onTermination = std::move(s->onTermination);
            if (s->executor != nullptr && !s->drainScheduled) {
                s->drainScheduled = true;
                drain = true;
            }
            s->changed.notify_all();
        }
        if (onTermination) invokeTermination(onTermination, StreamTermination::finished);
        if (drain) scheduleDrain(std::move(s));
    }

    static void cancelSubscriber(Core& core, const std::shared_ptr<Subscriber>& s) noexcept {
        {
            std::lock_guard lock(core.mutex);
            auto& subscribers = core.subscribers;
            for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
                if (*it == s) {
                    subscribers.erase(it);
                    break;
                }
            }
        }
        StreamTerminationHandler onTermination;
        std::move_only_function<void(T)> onElement;
        std::move_only_function<void()> onFinish;
        std::deque<T> dropped;
        {
            std::unique_lock lock(s->mutex);
            const bool wasEnded = s->ended;
            s->ended = true;
            s->cancelled = true;
            dropped.swap(s->buffer);
            if (!wasEnded) onTermination = std::move(s->onTermination);
            s->changed.notify_all();
            const auto self = std::this_thread::get_id();
            s->changed.wait(lock, [&] { return !s->delivering || s->deliveringThread == self; });
            if (!s->delivering) {
                // Released here so that what the callbacks captured (often their owner) goes
                // away now; a callback cancelling its own subscription keeps them until it
                // returns.
                onElement = std::move(s->onElement);
                onFinish = std::move(s->onFinish);
            }
        }
        if (onTermination) invokeTermination(onTermination, StreamTermination::cancelled);
    }

    static void invokeTermination(StreamTerminationHandler& handler,
                                  StreamTermination reason) noexcept {
        try {
            handler(reason);
        } catch (...) {
            reportUncaughtJobError(std::current_exception());
        }
    }

    static void scheduleDrain(std::shared_ptr<Subscriber> s) noexcept {
        Executor& executor = *s->executor;
        TaskContext context = s->context;
        try {
            executor.execute(std::move(context), [s = std::move(s)]() mutable { drain(s); });
        } catch (...) {
            reportUncaughtJobError(std::current_exception());
        }
    }

    // Delivers buffered values on the executor, one at a time. A bounded batch per job
    // keeps a fast producer from monopolising a shared executor.
    static void drain(std::shared_ptr<Subscriber>& subscriber) {
        constexpr int kBatch = 64;
        Subscriber& s = *subscriber;
        std::unique_lock lock(s.mutex);
        for (int delivered = 0;; ++delivered) {
            if (s.cancelled) break;
            const bool haveValue = !s.buffer.empty();
            const bool finishNow = !haveValue && s.ended && s.onFinish;
            if (!haveValue && !finishNow) break;
            if (delivered == kBatch) {
                lock.unlock();
                scheduleDrain(subscriber);
                return;
            }
            std::optional<T> value;
            std::move_only_function<void()> onFinish;
            if (haveValue) {
                value.emplace(std::move(s.buffer.front()));
                s.buffer.pop_front();
            } else {
                onFinish = std::move(s.onFinish);
            }
            s.delivering = true;
            s.deliveringThread = std::this_thread::get_id();
            lock.unlock();
            try {
                if (value) {
                    s.onElement(std::move(*value));
                } else {
                    onFinish();
                }
            } catch (...) {
                reportUncaughtJobError(std::current_exception());
            }
            lock.lock();
            s.delivering = false;
            s.changed.notify_all();
        }
        s.drainScheduled = false;
        if (s.cancelled || s.ended) {
            // Nothing will be delivered any more.
            auto onElement = std::move(s.onElement);
            auto onFinish = std::move(s.onFinish);
            lock.unlock();
        }
    }

    std::shared_ptr<Core> core_;
};

}  // namespace velto::base
