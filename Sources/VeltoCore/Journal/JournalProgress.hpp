#pragma once

// The progress of the change a journal is running, as the interface follows it.
//
// `publish` is the one place that changes the current progress. Each subscriber has a
// stream of its own that first holds the progress current when it subscribed (none while
// idle), then every published value in order; a subscriber that does not keep up loses
// the oldest of its 64 unread values, never the publisher's time. Publishing the progress
// of a library move also reports it to the library gate, when the publishing task holds
// the gate's exclusive access.
//
// The journal publishes while holding its own lock, so nothing that reaches subscriber code
// runs inside `publish`: it changes the state under a lock of its own and queues what it
// has to hand out, and the caller runs the returned `Delivery` once it has released its
// lock (destroying the delivery runs it too; declare it before the lock guard). Queued
// values are handed out by one deliverer at a time in queue order, so every subscriber sees
// the values in the order they were published, also when another thread publishes, or a
// subscriber's callback publishes again, meanwhile.
//
// A subscription that its consumer cancels or drops is forgotten at once under that lock
// alone, whichever thread ends it; the journal is never needed for that, and streams do not
// keep it alive.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "VeltoBase/Concurrency/AsyncStream.hpp"
#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoCore/Journal/ChangeProgress.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class JournalProgress {
    struct Shared;

public:
    using Value = std::optional<ChangeProgress>;
    using Stream = base::AsyncStream<Value>;
    using Subscription = Stream::Subscription;
    using Date = std::chrono::system_clock::time_point;

    // Unread values a subscriber keeps.
    static constexpr std::size_t kBufferLimit = 64;

    // What a publish or a finish has to hand out; runs at most once.
    class [[nodiscard]] Delivery {
    public:
        Delivery() = default;
        Delivery(Delivery&& other) noexcept = default;
        // Runs what this delivery still holds before taking over `other`'s.
        Delivery& operator=(Delivery&& other) noexcept;
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
        ~Delivery() { run(); }

        // Hands out what is queued, unless another thread is handing out already (it then
        // hands out this too). Call with no lock held that a subscriber may need.
        void run() noexcept;

    private:
        friend class JournalProgress;
        explicit Delivery(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    // `now` dates the last foreground progress; callable from any thread.
    explicit JournalProgress(storage::StorageEnvironment::Now now);
    JournalProgress(const JournalProgress&) = delete;
    JournalProgress& operator=(const JournalProgress&) = delete;
    // Finishes every stream.
    ~JournalProgress();

    // A new stream, read with next(); it first holds the current progress. `onTermination`
    // is told once when the stream ends: `finished` when the journal finishes it (run by
    // whoever hands that out, never under the publisher's lock), `cancelled` when its
    // consumer ends it (on the consumer's thread, after the subscription is forgotten).
    // Hands out before returning, so call it with no lock held that a subscriber may need.
    Subscription progress(base::StreamTerminationHandler onTermination = {});
    // The same stream delivered to `onElement` on `executor`, under the caller's task context.
    Subscription progress(base::Executor& executor, std::move_only_function<void(Value)> onElement,
                          std::move_only_function<void()> onFinish = {},
                          base::StreamTerminationHandler onTermination = {});

    // Makes `value` the current progress and queues it for every subscriber. The progress
    // judged is `value`, or the previous one when `value` is none: unless it was started by
    // the system, it marks the last foreground progress now. A library move's progress of at
    // least two steps, published by a task that holds a library's exclusive access, is also
    // reported to that gate as steps done of all steps, labelled with the change's title (a
    // refused report is ignored). Never fails.
    Delivery publish(Value value);

    // Ends every open stream after what it was already handed; the subscribers are
    // forgotten. Later subscriptions start new streams.
    Delivery finishAll();

    Value current() const;
    // The last time a change not started by the system published progress.
    std::optional<Date> lastForeground() const;
    // Open streams.
    std::size_t subscriberCount() const;

private:
    template <class Attach>
    Subscription subscribe(Attach attach, base::StreamTerminationHandler onTermination);

    std::shared_ptr<Shared> shared_;
};

}  // namespace velto::core
