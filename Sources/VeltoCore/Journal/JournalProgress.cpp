#include "VeltoCore/Journal/JournalProgress.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {

struct JournalProgress::Shared {
    using Sinks = std::vector<std::shared_ptr<Stream>>;
    using Effect = std::move_only_function<void()>;

    explicit Shared(storage::StorageEnvironment::Now clock) : now(std::move(clock)) {}

    const storage::StorageEnvironment::Now now;

    std::mutex mutex;
    Value current;
    std::optional<Date> lastForeground;
    // One stream per subscription, so that a new subscriber alone can be handed the current
    // progress first.
    std::unordered_map<base::Uuid, std::shared_ptr<Stream>> subscribers;
    // The streams of `subscribers`, rebuilt when one comes or goes, so that a publish hands
    // its value to the subscribers of that moment by sharing one list.
    std::shared_ptr<const Sinks> sinks = std::make_shared<const Sinks>();
    std::vector<Effect> deliveries;
    bool delivering = false;

    void rebuildSinks() {
        auto list = std::make_shared<Sinks>();
        list->reserve(subscribers.size());
        for (const auto& [id, stream] : subscribers)
            list->push_back(stream);
        sinks = std::move(list);
    }

    void deliver() noexcept {
        {
            std::lock_guard guard(mutex);
            if (delivering || deliveries.empty()) return;
            delivering = true;
        }
        std::vector<Effect> batch;
        for (;;) {
            {
                std::lock_guard guard(mutex);
                batch.swap(deliveries);
                if (batch.empty()) {
                    delivering = false;
                    return;
                }
            }
            for (Effect& effect : batch) {
                try {
                    effect();
                } catch (...) {
                    base::reportUncaughtJobError(std::current_exception());
                }
            }
            // What the effects held (streams among them) goes here, outside the lock.
            batch.clear();
        }
    }

    void remove(const base::Uuid& id) noexcept {
        std::shared_ptr<Stream> removed;
        {
            std::lock_guard guard(mutex);
            auto node = subscribers.extract(id);
            if (node.empty()) return;
            removed = std::move(node.mapped());
            rebuildSinks();
        }
        // `removed` is released outside the lock.
    }
};

JournalProgress::Delivery& JournalProgress::Delivery::operator=(Delivery&& other) noexcept {
    if (this != &other) {
        run();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

void JournalProgress::Delivery::run() noexcept {
    if (auto shared = std::move(shared_)) shared->deliver();
}

JournalProgress::JournalProgress(storage::StorageEnvironment::Now now)
    : shared_(std::make_shared<Shared>(std::move(now))) {}

JournalProgress::~JournalProgress() {
    finishAll().run();
}

JournalProgress::Subscription JournalProgress::progress(
    base::StreamTerminationHandler onTermination) {
    return subscribe(
        [](Stream& stream, base::StreamTerminationHandler ended) {
            return stream.subscribe(base::BufferingPolicy::bufferingNewest(kBufferLimit),
                                    std::move(ended));
        },
        std::move(onTermination));
}

JournalProgress::Subscription JournalProgress::progress(
    base::Executor& executor, std::move_only_function<void(Value)> onElement,
    std::move_only_function<void()> onFinish, base::StreamTerminationHandler onTermination) {
    return subscribe(
        [&](Stream& stream, base::StreamTerminationHandler ended) {
            return stream.subscribe(executor, std::move(onElement), std::move(onFinish),
                                    base::BufferingPolicy::bufferingNewest(kBufferLimit),
                                    std::move(ended));
        },
        std::move(onTermination));
}

template <class Attach>
JournalProgress::Subscription JournalProgress::subscribe(
    Attach attach, base::StreamTerminationHandler onTermination) {
    auto stream = std::make_shared<Stream>();
    const base::Uuid id = base::Uuid::randomNonSecret();
    std::weak_ptr<Shared> weak = shared_;
    Subscription subscription =
        attach(*stream, [weak = std::move(weak), id, onTermination = std::move(onTermination)](
                            base::StreamTermination why) mutable {
            // A finished stream was already forgotten by whoever finished it.
            if (why == base::StreamTermination::cancelled) {
                if (auto shared = weak.lock()) shared->remove(id);
            }
            if (onTermination) onTermination(why);
        });
    {
        std::lock_guard guard(shared_->mutex);
        shared_->subscribers.emplace(id, stream);
        shared_->rebuildSinks();
        // Queued behind every earlier publish and ahead of every later one.
        shared_->deliveries.push_back(
            [stream, value = shared_->current]() mutable { stream->yield(std::move(value)); });
    }
    Delivery(shared_).run();
    return subscription;
}

JournalProgress::Delivery JournalProgress::publish(Value value) {
    // Read outside the lock: the clock is the caller's code.
    const Date now = shared_->now();
    std::optional<LibraryExclusive> exclusive;
    if (value && value->kind == ChangeKind::libraryMove && value->stepCount >= 2) {
        exclusive = LibraryExclusive::current();
    }

    std::lock_guard guard(shared_->mutex);
    const Value& judged = value ? value : shared_->current;
    if (judged && judged->initiator != ChangeInitiator::system) shared_->lastForeground = now;
    if (exclusive) {
        shared_->deliveries.push_back(
            [exclusive = std::move(*exclusive),
             progress = LibraryGateProgress(value->stepIndex, value->stepCount, value->title)] {
                try {
                    exclusive.report(progress);
                } catch (const LibraryGateError&) {
                    // The gate is no longer moving for this holder; the journal goes on.
                }
            });
    }
    shared_->current = value;
    if (!shared_->sinks->empty()) {
        shared_->deliveries.push_back([sinks = shared_->sinks, value = std::move(value)] {
            for (const auto& stream : *sinks)
                stream->yield(value);
        });
    }
    return Delivery(shared_);
}

JournalProgress::Delivery JournalProgress::finishAll() {
    std::lock_guard guard(shared_->mutex);
    if (!shared_->subscribers.empty()) {
        Shared::Sinks streams;
        streams.reserve(shared_->subscribers.size());
        for (auto& [id, stream] : shared_->subscribers)
            streams.push_back(std::move(stream));
        shared_->subscribers.clear();
        shared_->rebuildSinks();
        shared_->deliveries.push_back([streams = std::move(streams)] {
            for (const auto& stream : streams)
                stream->finish();
        });
    }
    return Delivery(shared_);
}

JournalProgress::Value JournalProgress::current() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->current;
}

std::optional<JournalProgress::Date> JournalProgress::lastForeground() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->lastForeground;
}

std::size_t JournalProgress::subscriberCount() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->subscribers.size();
}

}  // namespace velto::core
