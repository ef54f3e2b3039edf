#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/LibraryGate/LibraryGateState.hpp"

namespace velto::core {

namespace {

using PhaseKind = LibraryGateSnapshot::Phase::Kind;

}  // namespace

// MARK: - Gate

LibraryPause LibraryGate::beginPause(LibraryGateSnapshot::Intent intent) {
    return locked([&](State& state) {
        if (state.accessFailure) throw LibraryAccessFailure(*state.accessFailure);
        if (state.phaseKind() != PhaseKind::open) throw LibraryGateError::invalidTransition();
        const Uuid id = Uuid::randomNonSecret();
        state.phase = LibraryGateSnapshot::Phase::draining();
        state.intent = std::move(intent);
        state.pauseID = id;
        state.changed();
        return LibraryPause(id, shared_from_this());
    });
}

LibraryExclusive LibraryGate::beginRecovery() {
    return locked([&](State& state) {
        if (state.phaseKind() != PhaseKind::recoveryRequired) {
            throw LibraryGateError::invalidTransition();
        }
        const Uuid id = Uuid::randomNonSecret();
        state.phase = LibraryGateSnapshot::Phase::moving();
        state.intent = LibraryGateSnapshot::Intent::recovery();
        state.exclusiveID = id;
        state.changed();
        return LibraryExclusive(id, shared_from_this());
    });
}

// MARK: - Pause

void LibraryGate::drained(const Uuid& pauseID) {
    auto self = shared_from_this();
    base::Promise<DrainResult> promise;
    auto done = promise.future();
    locked([&](State& state) {
        if (state.pauseID != pauseID) {
            state.queue([promise]() mutable {
                promise.setValue(DrainResult(LibraryGateError::Kind::invalidPause));
            });
        } else if (!state.leases.empty()) {
            state.drainWaiters.push_back(promise);
            state.changed();
        } else {
            state.queue([promise]() mutable { promise.setValue(DrainResult()); });
        }
    });
    if (DrainResult failure = done.get()) {
        throw *failure == LibraryGateError::Kind::invalidPause ? LibraryGateError::invalidPause()
                                                               : LibraryGateError::pauseCancelled();
    }
}

void LibraryGate::cancelPause(const Uuid& pauseID) {
    locked([&](State& state) {
        if (state.pauseID != pauseID) throw LibraryGateError::invalidPause();
        state.phase = LibraryGateSnapshot::Phase::open();
        state.pauseID.reset();
        state.outcome = LibraryGateOutcome(Uuid::randomNonSecret(),
                                           LibraryGateOutcome::Result::cancelled(), std::nullopt);
        std::vector<base::Promise<DrainResult>> drains;
        drains.swap(state.drainWaiters);
        admitWaiting(state);
        state.changed();
        if (!drains.empty()) {
            state.queue([drains = std::move(drains)]() mutable {
                for (auto& drain : drains) {
                    drain.setValue(DrainResult(LibraryGateError::Kind::pauseCancelled));
                }
            });
        }
    });
}

LibraryExclusive LibraryGate::enterExclusive(const Uuid& pauseID) {
    return locked([&](State& state) {
        if (state.pauseID != pauseID) throw LibraryGateError::invalidPause();
        if (!state.leases.empty()) throw LibraryGateError::transactionsActive();
        const Uuid id = Uuid::randomNonSecret();
        state.phase = LibraryGateSnapshot::Phase::moving();
        state.pauseID.reset();
        state.exclusiveID = id;
        state.changed();
        return LibraryExclusive(id, shared_from_this());
    });
}

// MARK: - Exclusive access

void LibraryGate::report(const Uuid& exclusiveID, LibraryGateProgress progress) {
    locked([&](State& state) {
        if (state.exclusiveID != exclusiveID) throw LibraryGateError::invalidExclusive();
        if (state.phaseKind() != PhaseKind::moving) throw LibraryGateError::invalidTransition();
        state.phase = LibraryGateSnapshot::Phase::moving(std::move(progress));
        state.changed();
    });
}

void LibraryGate::rebinding(const Uuid& exclusiveID) {
    locked([&](State& state) {
        if (state.exclusiveID != exclusiveID) throw LibraryGateError::invalidExclusive();
        if (state.phaseKind() != PhaseKind::moving) throw LibraryGateError::invalidTransition();
        state.phase = LibraryGateSnapshot::Phase::rebinding();
        state.changed();
    });
}

void LibraryGate::finish(const Uuid& exclusiveID, LibraryLocation location,
                         std::optional<LibraryGateOutcome::Result> outcome) {
    locked([&](State& state) {
        if (state.exclusiveID != exclusiveID) throw LibraryGateError::invalidExclusive();
        if (outcome) {
            // Back to open, with the library at a known place.
            if (state.phaseKind() != PhaseKind::rebinding || !location.isAt()) {
                throw LibraryGateError::invalidTransition();
            }
            state.phase = LibraryGateSnapshot::Phase::open();
            state.exclusiveID.reset();
            state.outcome = LibraryGateOutcome(Uuid::randomNonSecret(), std::move(*outcome),
                                               std::move(location));
            admitWaiting(state);
            state.changed();
        } else {
            // Into recovery: the place of the library is not settled.
            if (state.phaseKind() != PhaseKind::moving || !location.isUnresolved()) {
                throw LibraryGateError::invalidTransition();
            }
            state.phase = LibraryGateSnapshot::Phase::recoveryRequired(*location.facts());
            state.exclusiveID.reset();
            state.outcome = LibraryGateOutcome(Uuid::randomNonSecret(),
                                               LibraryGateOutcome::Result::recoveryRequired(),
                                               std::move(location));
            state.changed();
        }
    });
}

// MARK: - Handles

void LibraryPause::drained() const {
    gate_->drained(id_);
}

void LibraryPause::cancel() const {
    gate_->cancelPause(id_);
}

LibraryExclusive LibraryPause::enterExclusive() const {
    return gate_->enterExclusive(id_);
}

void LibraryExclusive::report(LibraryGateProgress progress) const {
    gate_->report(id_, std::move(progress));
}

void LibraryExclusive::rebinding() const {
    gate_->rebinding(id_);
}

void LibraryExclusive::finish(LibraryLocation location, LibraryGateOutcome::Result outcome) const {
    gate_->finish(id_, std::move(location), std::move(outcome));
}

void LibraryExclusive::finish(LibraryLocation location) const {
    gate_->finish(id_, std::move(location), std::nullopt);
}

}  // namespace velto::core
