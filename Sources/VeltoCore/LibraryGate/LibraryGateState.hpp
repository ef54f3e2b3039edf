#pragma once

// The gate's locked state, shared by the gate's source files only.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoBase/Concurrency/Future.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {

// The log of the gate and its leases.
inline const base::Logger& libraryLog() {
    static const base::Logger log("Library");
    return log;
}

// One queued effect: yields a snapshot to the subscribers of its change, or runs an action
// that resumes waiting callers by resolving their promises.
struct LibraryGate::Effect {
    using Sinks = std::vector<std::shared_ptr<SnapshotStream>>;

    std::optional<LibraryGateSnapshot> snapshot;
    std::shared_ptr<const Sinks> sinks;
    std::move_only_function<void()> action;

    void run() noexcept {
        try {
            if (snapshot) {
                for (const auto& sink : *sinks)
                    sink->yield(*snapshot);
            } else {
                action();
            }
        } catch (...) {
            base::reportUncaughtJobError(std::current_exception());
        }
    }
};

struct LibraryGate::LeaseRecord {
    std::variant<LibraryGateSnapshot::Transaction, LibraryGateSnapshot::Run> item;
    uint64_t order = 0;
    int64_t references = 1;
};

// Waiters are resumed with values, never with exception objects: the waiting caller raises
// its error on its own thread, so no exception is shared between threads.
struct LibraryGate::Admission {
    enum class Kind { admitted, denied, cancelled };

    Kind kind = Kind::cancelled;
    OwnedLease lease;
    std::optional<LibraryAccessFailure> failure;

    static Admission admitted(std::shared_ptr<LibraryLease> lease) {
        return Admission{Kind::admitted, OwnedLease(std::move(lease)), std::nullopt};
    }
    static Admission denied(LibraryAccessFailure failure) {
        return Admission{Kind::denied, OwnedLease(), std::move(failure)};
    }
    static Admission cancelled() { return Admission{Kind::cancelled, OwnedLease(), std::nullopt}; }
};

struct LibraryGate::AdmissionWaiter {
    Uuid id;
    std::string label;
    base::Promise<Admission> promise;
};

// How a drain wait ends: absent when drained, else the error to raise.
using DrainResult = std::optional<LibraryGateError::Kind>;

struct LibraryGate::State {
    uint64_t sequence = 0;
    uint64_t nextOrder = 0;
    LibraryGateSnapshot::Phase phase = LibraryGateSnapshot::Phase::open();
    std::optional<LibraryGateSnapshot::Intent> intent;
    std::optional<Uuid> pauseID;
    std::optional<Uuid> exclusiveID;
    std::unordered_map<Uuid, LeaseRecord> leases;
    std::vector<AdmissionWaiter> admissionWaiters;
    std::vector<base::Promise<DrainResult>> drainWaiters;
    std::optional<LibraryGateOutcome> outcome;
    std::optional<LibraryAccessFailure> accessFailure;
    std::unordered_map<Uuid, std::shared_ptr<SnapshotStream>> subscribers;
    // The stream ends of `subscribers`, rebuilt when a subscriber comes or goes, so a change
    // hands its snapshot to the subscribers of that moment by sharing one list.
    std::shared_ptr<const Effect::Sinks> sinks = std::make_shared<const Effect::Sinks>();
    std::vector<Effect> deliveries;
    bool delivering = false;

    LibraryGateSnapshot::Phase::Kind phaseKind() const { return phase.kind(); }

    void queue(std::move_only_function<void()> action) {
        deliveries.push_back(Effect{std::nullopt, nullptr, std::move(action)});
    }

    // Publishes one change to the subscribers present now. Nobody to tell, nothing to build.
    void changed() {
        ++sequence;
        if (sinks->empty()) return;
        deliveries.push_back(Effect{snapshot(), sinks, {}});
    }

    void rebuildSinks() {
        auto list = std::make_shared<Effect::Sinks>();
        list->reserve(subscribers.size());
        for (const auto& [id, sink] : subscribers)
            list->push_back(sink);
        sinks = std::move(list);
    }

    LibraryGateSnapshot snapshot() const {
        std::vector<const LeaseRecord*> ordered;
        ordered.reserve(leases.size());
        for (const auto& [id, record] : leases)
            ordered.push_back(&record);
        std::sort(ordered.begin(), ordered.end(),
                  [](const LeaseRecord* a, const LeaseRecord* b) { return a->order < b->order; });

        auto data = std::make_shared<LibraryGateSnapshot::Data>();
        data->sequence = sequence;
        data->phase = phase;
        data->intent = intent;
        for (const LeaseRecord* record : ordered) {
            if (const auto* transaction =
                    std::get_if<LibraryGateSnapshot::Transaction>(&record->item)) {
                data->transactions.push_back(*transaction);
            } else {
                data->runs.push_back(std::get<LibraryGateSnapshot::Run>(record->item));
            }
        }
        data->waitingAdmissionCount = static_cast<int64_t>(admissionWaiters.size());
        data->drainWaiterCount = static_cast<int64_t>(drainWaiters.size());
        data->outcome = outcome;
        data->accessFailure = accessFailure;
        return LibraryGateSnapshot(std::move(data));
    }
};

template <class F>
decltype(auto) LibraryGate::locked(F&& step) {
    // Declared before the lock guard, so it runs after unlocking, on success and on failure.
    struct DeliverAfter {
        LibraryGate& gate;
        bool needed = false;
        ~DeliverAfter() {
            if (needed) gate.deliver();
        }
    } after{*this};
    std::unique_lock lock(mutex_);
    struct Check {
        State& state;
        bool& needed;
        ~Check() { needed = !state.deliveries.empty() && !state.delivering; }
    } check{*state_, after.needed};
    return step(*state_);
}

}  // namespace velto::core
