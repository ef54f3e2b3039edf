#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/LibraryGate/LibraryGateState.hpp"

namespace velto::core {

// MARK: - Handles

const base::TaskLocal<std::shared_ptr<LibraryLease>>& LibraryLease::binding() {
    static const base::TaskLocal<std::shared_ptr<LibraryLease>> current{nullptr};
    return current;
}

std::shared_ptr<LibraryLease> LibraryLease::current() {
    return binding().get();
}

OwnedLease LibraryLease::retain() {
    if (!gate_->retain(id_)) {
        libraryLog().error("忽略对已结束租约的 retain：{}", id_.uuidString());
        return {};
    }
    return OwnedLease(shared_from_this());
}

void LibraryLease::end() {
    gate_->end(id_, LibraryGate::EndReason::ended);
}

OwnedLease& OwnedLease::operator=(OwnedLease&& other) noexcept {
    if (this != &other) {
        dropped();
        lease_ = std::move(other.lease_);
    }
    return *this;
}

OwnedLease::~OwnedLease() {
    dropped();
}

void OwnedLease::dropped() noexcept {
    if (auto lease = std::exchange(lease_, nullptr)) {
        lease->gate_->end(lease->id_, LibraryGate::EndReason::ownerDropped);
    }
}

void OwnedLease::end() noexcept {
    if (auto lease = std::exchange(lease_, nullptr)) {
        lease->gate_->end(lease->id_, LibraryGate::EndReason::ended);
    }
}

const base::TaskLocal<std::optional<LibraryExclusive>>& LibraryExclusive::binding() {
    static const base::TaskLocal<std::optional<LibraryExclusive>> current{std::nullopt};
    return current;
}

std::optional<LibraryExclusive> LibraryExclusive::current() {
    return binding().get();
}

// MARK: - Reference counts

bool LibraryGate::retain(const Uuid& id) {
    std::lock_guard lock(mutex_);
    auto it = state_->leases.find(id);
    if (it == state_->leases.end()) return false;
    ++it->second.references;
    return true;
}

void LibraryGate::end(const Uuid& id, EndReason reason) noexcept {
    bool stale = false;
    std::string dropped;
    try {
        locked([&](State& state) {
            auto it = state.leases.find(id);
            if (it == state.leases.end()) {
                stale = true;
                return;
            }
            if (reason == EndReason::ownerDropped) {
                if (const auto* transaction =
                        std::get_if<LibraryGateSnapshot::Transaction>(&it->second.item)) {
                    dropped = transaction->label();
                } else {
                    dropped = "agent run " + std::get<LibraryGateSnapshot::Run>(it->second.item)
                                                 .session()
                                                 .id()
                                                 .uuidString();
                }
            }
            if (--it->second.references >= 1) return;
            state.leases.erase(it);
            if (!state.leases.empty()) {
                state.changed();
                return;
            }
            std::vector<base::Promise<DrainResult>> drains;
            drains.swap(state.drainWaiters);
            state.changed();
            if (!drains.empty()) {
                state.queue([drains = std::move(drains)]() mutable {
                    for (auto& drain : drains)
                        drain.setValue(DrainResult());
                });
            }
        });
        if (stale) {
            libraryLog().error("忽略对已结束租约的 end：{}", id.uuidString());
        } else if (reason == EndReason::ownerDropped) {
            libraryLog().error("库租约的持有者未结束租约就被销毁，已代为结束：{}（{}）",
                               id.uuidString(), dropped);
        }
    } catch (...) {
        base::reportUncaughtJobError(std::current_exception());
    }
}

// MARK: - Entries

OwnedLease LibraryGate::registerUnlessExclusive(std::string_view label, State& state,
                                                const std::optional<LibraryExclusive>& exclusive) {
    if (exclusive && exclusive->gate_.get() == this && state.exclusiveID == exclusive->id_) {
        return {};
    }
    checkAdmission(state);
    auto lease = registerLease(label, state);
    state.changed();
    return OwnedLease(std::move(lease));
}

OwnedLease LibraryGate::enterOrHold(std::string_view label, bool hold) {
    // Task-local values belong to the calling thread; reading them needs no lock.
    const std::shared_ptr<LibraryLease> current = LibraryLease::current();
    const std::optional<LibraryExclusive> exclusive = LibraryExclusive::current();
    return locked([&](State& state) -> OwnedLease {
        if (state.accessFailure) throw LibraryAccessFailure(*state.accessFailure);
        if (current && current->gate_.get() == this) {
            auto it = state.leases.find(current->id_);
            if (it != state.leases.end()) {
                if (!hold) return {};
                ++it->second.references;
                return OwnedLease(current);
            }
        }
        return registerUnlessExclusive(label, state, exclusive);
    });
}

OwnedLease LibraryGate::enter(std::string_view label) {
    return enterOrHold(label, false);
}

OwnedLease LibraryGate::hold(std::string_view label) {
    return enterOrHold(label, true);
}

LibraryExclusive LibraryGate::requireExclusive() {
    std::optional<LibraryExclusive> exclusive = LibraryExclusive::current();
    if (!exclusive || exclusive->gate_.get() != this) throw LibraryGateError::invalidExclusive();
    std::lock_guard lock(mutex_);
    if (state_->exclusiveID != exclusive->id_) throw LibraryGateError::invalidExclusive();
    return *std::move(exclusive);
}

}  // namespace velto::core
