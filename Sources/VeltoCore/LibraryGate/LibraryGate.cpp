#include "VeltoCore/LibraryGate/LibraryGate.hpp"

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGateState.hpp"

namespace velto::core {

std::shared_ptr<LibraryGate> LibraryGate::create() {
    return std::make_shared<LibraryGate>(Key{});
}

LibraryGate::LibraryGate(Key) : state_(std::make_unique<State>()) {}

LibraryGate::~LibraryGate() {
    // No waiter or lease can exist now: each keeps the gate alive. Only the streams are left.
    std::unordered_map<Uuid, std::shared_ptr<SnapshotStream>> subscribers;
    {
        std::lock_guard lock(mutex_);
        subscribers.swap(state_->subscribers);
        state_->rebuildSinks();
    }
    for (auto& [id, stream] : subscribers)
        stream->finish();
}

void LibraryGate::deliver() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (state_->delivering || state_->deliveries.empty()) return;
        state_->delivering = true;
    }
    std::vector<Effect> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            batch.swap(state_->deliveries);
            if (batch.empty()) {
                state_->delivering = false;
                return;
            }
        }
        for (Effect& effect : batch)
            effect.run();
        batch.clear();
    }
}

void LibraryGate::checkAdmission(const State& state) const {
    if (state.accessFailure) throw LibraryAccessFailure(*state.accessFailure);
    switch (state.phaseKind()) {
        case LibraryGateSnapshot::Phase::Kind::open:
            return;
        case LibraryGateSnapshot::Phase::Kind::recoveryRequired:
            throw LibraryPaused::recovery();
        case LibraryGateSnapshot::Phase::Kind::draining:
        case LibraryGateSnapshot::Phase::Kind::moving:
        case LibraryGateSnapshot::Phase::Kind::rebinding:
            throw LibraryPaused::paused();
    }
}

std::shared_ptr<LibraryLease> LibraryGate::registerLease(std::string_view label, State& state) {
    Uuid id = Uuid::randomNonSecret();
    state.leases.try_emplace(id, LeaseRecord{LibraryGateSnapshot::Transaction(
                                                 id, std::string(label), state.sequence + 1),
                                             state.nextOrder, 1});
    ++state.nextOrder;
    return std::make_shared<LibraryLease>(LibraryLease::Key{}, id, shared_from_this());
}

OwnedLease LibraryGate::admit(std::string_view label) {
    return locked([&](State& state) {
        checkAdmission(state);
        auto lease = registerLease(label, state);
        state.changed();
        return OwnedLease(std::move(lease));
    });
}

OwnedLease LibraryGate::admitRun(LibraryGateSession session) {
    return locked([&](State& state) {
        checkAdmission(state);
        Uuid id = Uuid::randomNonSecret();
        state.leases.try_emplace(
            id, LeaseRecord{LibraryGateSnapshot::Run(id, std::move(session), state.sequence + 1),
                            state.nextOrder, 1});
        ++state.nextOrder;
        state.changed();
        return OwnedLease(
            std::make_shared<LibraryLease>(LibraryLease::Key{}, id, shared_from_this()));
    });
}

OwnedLease LibraryGate::waitAdmit(std::string_view label) {
    return waitAdmit(label, base::TaskBase::currentStopToken());
}

OwnedLease LibraryGate::waitAdmit(std::string_view label, std::stop_token cancel) {
    // A waiting caller keeps the gate alive.
    auto self = shared_from_this();
    const Uuid waitID = Uuid::randomNonSecret();
    base::Promise<Admission> promise;
    auto result = promise.future();
    {
        // Installed before the waiter is queued; a cancellation that comes first is caught
        // by the check under the lock, one that comes later finds the waiter by its id.
        std::stop_callback onCancel(cancel, [this, waitID] { cancelWait(waitID); });
        locked([&](State& state) {
            if (cancel.stop_requested()) {
                state.queue([promise]() mutable { promise.setValue(Admission::cancelled()); });
            } else if (state.accessFailure) {
                state.queue([promise, failure = *state.accessFailure]() mutable {
                    promise.setValue(Admission::denied(std::move(failure)));
                });
            } else if (state.phaseKind() == LibraryGateSnapshot::Phase::Kind::open) {
                auto lease = registerLease(label, state);
                state.changed();
                state.queue([promise, lease = std::move(lease)]() mutable {
                    promise.setValue(Admission::admitted(std::move(lease)));
                });
            } else {
                state.admissionWaiters.push_back(
                    AdmissionWaiter{waitID, std::string(label), promise});
                state.changed();
            }
        });
        result.wait();
    }
    Admission admission = result.get();
    switch (admission.kind) {
        case Admission::Kind::admitted:
            return std::move(admission.lease);
        case Admission::Kind::denied:
            throw LibraryAccessFailure(*admission.failure);
        case Admission::Kind::cancelled:
            break;
    }
    throw base::CancellationError();
}

void LibraryGate::cancelWait(const Uuid& waitID) noexcept {
    try {
        locked([&](State& state) {
            auto& waiters = state.admissionWaiters;
            auto it =
                std::find_if(waiters.begin(), waiters.end(),
                             [&](const AdmissionWaiter& waiter) { return waiter.id == waitID; });
            if (it == waiters.end()) return;
            base::Promise<Admission> promise = std::move(it->promise);
            waiters.erase(it);
            state.changed();
            state.queue([promise = std::move(promise)]() mutable {
                promise.setValue(Admission::cancelled());
            });
        });
    } catch (...) {
        base::reportUncaughtJobError(std::current_exception());
    }
}

void LibraryGate::admitWaiting(State& state) {
    std::vector<AdmissionWaiter> waiters;
    waiters.swap(state.admissionWaiters);
    for (AdmissionWaiter& waiter : waiters) {
        auto lease = registerLease(waiter.label, state);
        state.queue([promise = std::move(waiter.promise), lease = std::move(lease)]() mutable {
            promise.setValue(Admission::admitted(std::move(lease)));
        });
    }
}

void LibraryGate::denyAccess(LibraryAccessFailure failure) {
    const std::string description = failure.userMessage();
    locked([&](State& state) {
        state.accessFailure = failure;
        std::vector<AdmissionWaiter> waiters;
        waiters.swap(state.admissionWaiters);
        state.changed();
        if (!waiters.empty()) {
            state.queue([waiters = std::move(waiters), failure]() mutable {
                for (AdmissionWaiter& waiter : waiters) {
                    waiter.promise.setValue(Admission::denied(failure));
                }
            });
        }
    });
    libraryLog().error("读取库失败：{}", description);
}

LibraryGateSnapshot LibraryGate::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_->snapshot();
}

LibraryGate::SnapshotSubscription LibraryGate::snapshots() {
    return subscribe([](SnapshotStream& stream, base::StreamTerminationHandler onTermination) {
        return stream.subscribe(base::BufferingPolicy::unbounded(), std::move(onTermination));
    });
}

LibraryGate::SnapshotSubscription LibraryGate::snapshots(
    base::Executor& executor, std::move_only_function<void(LibraryGateSnapshot)> onElement,
    std::move_only_function<void()> onFinish) {
    return subscribe([&](SnapshotStream& stream, base::StreamTerminationHandler onTermination) {
        return stream.subscribe(executor, std::move(onElement), std::move(onFinish),
                                base::BufferingPolicy::unbounded(), std::move(onTermination));
    });
}

template <class Attach>
LibraryGate::SnapshotSubscription LibraryGate::subscribe(Attach attach) {
    auto stream = std::make_shared<SnapshotStream>();
    const Uuid subscriberID = Uuid::randomNonSecret();
    std::weak_ptr<LibraryGate> weakGate = weak_from_this();
    SnapshotSubscription subscription =
        attach(*stream, [weakGate, subscriberID](base::StreamTermination why) {
            if (why != base::StreamTermination::cancelled) return;
            if (auto gate = weakGate.lock()) gate->removeSubscriber(subscriberID);
        });
    locked([&](State& state) {
        state.subscribers.emplace(subscriberID, stream);
        state.rebuildSinks();
        state.deliveries.push_back(
            Effect{state.snapshot(), std::make_shared<const Effect::Sinks>(1, stream), {}});
    });
    return subscription;
}

void LibraryGate::removeSubscriber(const Uuid& subscriberID) noexcept {
    std::shared_ptr<SnapshotStream> removed;
    {
        std::lock_guard lock(mutex_);
        auto node = state_->subscribers.extract(subscriberID);
        if (node.empty()) return;
        removed = std::move(node.mapped());
        state_->rebuildSinks();
    }
    // `removed` is released outside the lock.
}

std::size_t LibraryGate::subscriberCount() const {
    std::lock_guard lock(mutex_);
    return state_->subscribers.size();
}

}  // namespace velto::core
