#pragma once

// The library gate: the one admission controller of the open library.
//
// Every read or write of library content runs under a labelled lease that the gate grants.
// The gate can pause the library, wait until every lease granted before the pause has ended,
// give one holder exclusive access for a library move or the recovery of an interrupted one,
// and it publishes every change of its state as a `LibraryGateSnapshot`.
//
// The gate is one mutex over one state. No caller code runs under it: resuming waiters and
// yielding snapshots are queued while locked and run after unlocking by a single deliverer at
// a time, in queue order, so subscribers see the changes in sequence order. A waiter is
// resumed by resolving its promise; its own code runs on its own thread.
//
// Leases are bound to the running task (`LibraryLease::current()`, a task-local value): an
// entry from a task that already holds a live lease of this gate, or that is the gate's bound
// exclusive holder, takes no new lease, also while the gate drains. Work submitted from inside
// an entry (tasks, queue jobs, timers, stream callbacks) sees the binding but owns no lease
// reference; once the entry ends, that binding is stale. Detached tasks see nothing.
//
// Every reference handed out must be ended exactly once. Callers receive references as
// `OwnedLease`, which ends its reference when destroyed and logs that it had to. A bare
// `LibraryLease` handle does not: a live lease whose handles are all dropped without `end()`
// stays listed and keeps every later drain waiting. The gate never expires a lease.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "VeltoBase/Concurrency/AsyncStream.hpp"
#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoCore/LibraryGate/LibraryGateSnapshot.hpp"
#include "VeltoCore/LibraryGate/LibraryLocation.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class LibraryGate;
class LibraryExclusive;
class OwnedLease;

// The handle of one admitted lease: its id and its gate. The reference count lives in the
// gate; the handle is immutable and may be shared between threads.
class LibraryLease : public std::enable_shared_from_this<LibraryLease> {
    struct Key {
        explicit Key() = default;
    };

public:
    LibraryLease(Key, Uuid id, std::shared_ptr<LibraryGate> gate)
        : id_(id), gate_(std::move(gate)) {}
    LibraryLease(const LibraryLease&) = delete;
    LibraryLease& operator=(const LibraryLease&) = delete;

    const Uuid& id() const { return id_; }

    // One more reference to this live lease, for whoever will end it. On a lease that has
    // already ended, nothing happens: the misuse is logged and the result is empty.
    OwnedLease retain();
    // Drops one reference. On a lease that has already ended, nothing happens but a log line.
    void end();

    // The lease bound to the running task, or null.
    static std::shared_ptr<LibraryLease> current();
    // Runs `body` with `lease` bound as the running task's lease, restoring the previous
    // binding on every exit. Binding takes no reference.
    template <class F>
    static decltype(auto) withCurrent(std::shared_ptr<LibraryLease> lease, F&& body) {
        return binding().withValue(std::move(lease), std::forward<F>(body));
    }

private:
    friend class LibraryGate;
    friend class OwnedLease;
    static const base::TaskLocal<std::shared_ptr<LibraryLease>>& binding();

    const Uuid id_;
    const std::shared_ptr<LibraryGate> gate_;
};

// A move-only owner of one lease reference. It ends the reference exactly once: by `end()`,
// or, when destroyed still holding it, by its destructor, which also logs the omission
// (category "Library") if the lease was still live. An empty owner stands for "no reference
// was taken" (`LibraryGate::enter` inside an entry, for example).
class OwnedLease {
public:
    OwnedLease() = default;
    // Adopts one reference that the caller owns (from `release()`, for example).
    explicit OwnedLease(std::shared_ptr<LibraryLease> lease) noexcept : lease_(std::move(lease)) {}
    OwnedLease(OwnedLease&& other) noexcept : lease_(std::move(other.lease_)) {}
    OwnedLease& operator=(OwnedLease&& other) noexcept;
    OwnedLease(const OwnedLease&) = delete;
    OwnedLease& operator=(const OwnedLease&) = delete;
    ~OwnedLease();

    explicit operator bool() const noexcept { return lease_ != nullptr; }
    bool hasValue() const noexcept { return lease_ != nullptr; }
    // The handle, or null when empty.
    const std::shared_ptr<LibraryLease>& handle() const noexcept { return lease_; }
    LibraryLease* operator->() const noexcept { return lease_.get(); }
    const Uuid& id() const { return lease_->id(); }

    // Ends the reference; the owner is empty afterwards. Nothing happens when it is empty.
    void end() noexcept;
    // Gives the reference up without ending it: the caller now owes its `end()`.
    std::shared_ptr<LibraryLease> release() noexcept { return std::exchange(lease_, nullptr); }

private:
    void dropped() noexcept;

    std::shared_ptr<LibraryLease> lease_;
};

// The current pause of a gate. Stale once cancelled, turned into exclusive access, or
// superseded; every operation on a stale pause fails with `LibraryGateError::invalidPause`.
class LibraryPause {
public:
    const Uuid& id() const { return id_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }

    // Blocks until every live lease has ended. Fails with `invalidPause` (stale pause) or
    // `pauseCancelled` (the pause was cancelled while waiting). Not cancellable.
    void drained() const;
    // Reopens the gate: waiting admissions are admitted, drains fail with `pauseCancelled`.
    void cancel() const;
    // Exclusive access; fails with `transactionsActive` while a lease is live.
    LibraryExclusive enterExclusive() const;

private:
    friend class LibraryGate;
    LibraryPause(Uuid id, std::shared_ptr<LibraryGate> gate) : id_(id), gate_(std::move(gate)) {}

    Uuid id_;
    std::shared_ptr<LibraryGate> gate_;
};

// The exclusive holder of a gate. Every operation on a holder that is no longer current fails
// with `LibraryGateError::invalidExclusive`.
class LibraryExclusive {
public:
    const Uuid& id() const { return id_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }

    // Publishes the progress of the running library-move change (phase `moving` only).
    void report(LibraryGateProgress progress) const;
    // The holder switches the services to the library's new place (from `moving`).
    void rebinding() const;
    // Reopens the gate from `rebinding` with the library at a known place.
    void finish(LibraryLocation location, LibraryGateOutcome::Result outcome) const;
    // Leaves `moving` for `recoveryRequired` with an unresolved location.
    void finish(LibraryLocation location) const;

    // The exclusive access bound to the running task.
    static std::optional<LibraryExclusive> current();
    template <class F>
    static decltype(auto) withCurrent(std::optional<LibraryExclusive> access, F&& body) {
        return binding().withValue(std::move(access), std::forward<F>(body));
    }

    friend bool operator==(const LibraryExclusive& a, const LibraryExclusive& b) {
        return a.id_ == b.id_ && a.gate_ == b.gate_;
    }

private:
    friend class LibraryGate;
    LibraryExclusive(Uuid id, std::shared_ptr<LibraryGate> gate)
        : id_(id), gate_(std::move(gate)) {}
    static const base::TaskLocal<std::optional<LibraryExclusive>>& binding();

    Uuid id_;
    std::shared_ptr<LibraryGate> gate_;
};

class LibraryGate : public std::enable_shared_from_this<LibraryGate> {
    struct Key {
        explicit Key() = default;
    };

public:
    using SnapshotStream = base::AsyncStream<LibraryGateSnapshot>;
    using SnapshotSubscription = SnapshotStream::Subscription;

    static std::shared_ptr<LibraryGate> create();
    explicit LibraryGate(Key);
    LibraryGate(const LibraryGate&) = delete;
    LibraryGate& operator=(const LibraryGate&) = delete;
    // Finishes every open snapshot stream.
    ~LibraryGate();

    // A transaction lease, at once. Fails with the stored `LibraryAccessFailure`,
    // `LibraryPaused::recovery()` or `LibraryPaused::paused()`.
    OwnedLease admit(std::string_view label);
    // An agent-run lease; same failures.
    OwnedLease admitRun(LibraryGateSession session);
    // A transaction lease, waiting while the gate is not open. Fails with the stored
    // `LibraryAccessFailure`, or with `base::CancellationError` when `cancel` is triggered
    // before the lease is granted (a lease granted first is kept and returned).
    OwnedLease waitAdmit(std::string_view label, std::stop_token cancel);
    // As above, cancelled with the running task.
    OwnedLease waitAdmit(std::string_view label);
    // Refuses every later admission and pause with `failure`, fails the waiting admissions
    // with it, and logs it. Leases granted earlier stay valid.
    void denyAccess(LibraryAccessFailure failure);

    LibraryGateSnapshot snapshot() const;
    // A stream of the gate's state: first the state at subscription, then one snapshot per
    // change, in sequence order, without gaps. Unbounded. It is finished when the gate is
    // destroyed; dropping or cancelling the subscription unsubscribes.
    SnapshotSubscription snapshots();
    // The same stream delivered to `onElement` on `executor`, under the caller's task context.
    SnapshotSubscription snapshots(base::Executor& executor,
                                   std::move_only_function<void(LibraryGateSnapshot)> onElement,
                                   std::move_only_function<void()> onFinish = {});
    // Open snapshot streams (for diagnostics).
    std::size_t subscriberCount() const;

    // Stops new admissions for a move, a start-up settlement or a recovery. Fails with the
    // stored `LibraryAccessFailure` or `LibraryGateError::invalidTransition()`.
    LibraryPause beginPause(LibraryGateSnapshot::Intent intent);
    // Takes a gate in `recoveryRequired` exclusively again, with the intent `recovery`.
    LibraryExclusive beginRecovery();

    // A new lease, or an empty owner when the running task already holds a live lease of this
    // gate or is its bound exclusive holder.
    OwnedLease enter(std::string_view label);
    // One reference for the caller: the running task's lease again, or a new lease. Empty
    // only for the bound exclusive holder.
    OwnedLease hold(std::string_view label);
    // Runs `body` inside an entry: the lease `enter` took (or the task's own) is bound as
    // `LibraryLease::current()` for exactly the body, and a lease taken here is ended when the
    // body returns or throws. Admission failures are raised before the body runs; the body's
    // result or exception passes through unchanged.
    template <class F>
    std::invoke_result_t<F&> withEntry(std::string_view label, F&& body);
    // The running task's exclusive access of this gate, or `LibraryGateError::invalidExclusive`.
    LibraryExclusive requireExclusive();

private:
    friend class LibraryLease;
    friend class OwnedLease;
    friend class LibraryPause;
    friend class LibraryExclusive;

    struct State;
    struct Effect;
    struct LeaseRecord;
    struct AdmissionWaiter;
    struct Admission;
    enum class EndReason { ended, ownerDropped };

    // Locked steps: each runs `step` on the state under the lock, then delivers the effects it
    // queued (also when it throws) and passes its result or exception on.
    template <class F>
    decltype(auto) locked(F&& step);
    void deliver() noexcept;

    std::shared_ptr<LibraryLease> registerLease(std::string_view label, State& state);
    void admitWaiting(State& state);
    OwnedLease registerUnlessExclusive(std::string_view label, State& state,
                                       const std::optional<LibraryExclusive>& exclusive);
    OwnedLease enterOrHold(std::string_view label, bool hold);
    void checkAdmission(const State& state) const;
    void cancelWait(const Uuid& waitID) noexcept;
    template <class Attach>
    SnapshotSubscription subscribe(Attach attach);
    void removeSubscriber(const Uuid& subscriberID) noexcept;

    bool retain(const Uuid& id);
    void end(const Uuid& id, EndReason reason) noexcept;

    // Pause and exclusive operations of the handles.
    void drained(const Uuid& pauseID);
    void cancelPause(const Uuid& pauseID);
    LibraryExclusive enterExclusive(const Uuid& pauseID);
    void report(const Uuid& exclusiveID, LibraryGateProgress progress);
    void rebinding(const Uuid& exclusiveID);
    void finish(const Uuid& exclusiveID, LibraryLocation location,
                std::optional<LibraryGateOutcome::Result> outcome);

    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

namespace detail {
// Ends the lease that a `withEntry` took, on every exit of its body.
class EntryEnd {
public:
    explicit EntryEnd(OwnedLease& lease) noexcept : lease_(lease) {}
    ~EntryEnd() { lease_.end(); }
    EntryEnd(const EntryEnd&) = delete;
    EntryEnd& operator=(const EntryEnd&) = delete;

private:
    OwnedLease& lease_;
};
}  // namespace detail

template <class F>
std::invoke_result_t<F&> LibraryGate::withEntry(std::string_view label, F&& body) {
    OwnedLease taken = enter(label);
    detail::EntryEnd endTaken(taken);
    if (!taken) return std::invoke(body);
    return LibraryLease::withCurrent(
        taken.handle(), [&]() -> std::invoke_result_t<F&> { return std::invoke(body); });
}

}  // namespace velto::core
