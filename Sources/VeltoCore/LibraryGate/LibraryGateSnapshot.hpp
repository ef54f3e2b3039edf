#pragma once

// The values through which the library gate speaks: its published snapshots with their phase,
// intent, live leases and waiting counts, the progress of a library move, the identity of an
// agent run and the outcome of the last pause or exclusive access.
//
// All are immutable values that can be copied freely and read from any thread. Texts compare
// under Unicode canonical equivalence, locations exactly as written. A snapshot shares its
// immutable contents between copies, so handing one to many subscribers copies nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/LibraryGate/LibraryLocation.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class LibraryGate;

// Steps of the running library-move change. No range is enforced.
class LibraryGateProgress {
public:
    LibraryGateProgress(int64_t completed, std::optional<int64_t> total, std::string label)
        : completed_(completed), total_(total), label_(std::move(label)) {}

    int64_t completed() const { return completed_; }
    const std::optional<int64_t>& total() const { return total_; }
    const std::string& label() const { return label_; }

    friend bool operator==(const LibraryGateProgress& a, const LibraryGateProgress& b);

private:
    int64_t completed_;
    std::optional<int64_t> total_;
    std::string label_;
};

// The identity of one agent run: the conversation's id and its title when admitted.
class LibraryGateSession {
public:
    LibraryGateSession(Uuid id, std::string name) : id_(id), name_(std::move(name)) {}

    const Uuid& id() const { return id_; }
    const std::string& name() const { return name_; }

    friend bool operator==(const LibraryGateSession& a, const LibraryGateSession& b);

private:
    Uuid id_;
    std::string name_;
};

// How one pause or exclusive access ended. Every outcome has a fresh id.
class LibraryGateOutcome {
public:
    class Result {
    public:
        enum class Kind { failed, completed, cancelled, recoveryRequired };

        // The requested change was not made; `reason` is shown to the user.
        static Result failed(std::string reason) { return Result(Kind::failed, std::move(reason)); }
        static Result completed() { return Result(Kind::completed, {}); }
        static Result cancelled() { return Result(Kind::cancelled, {}); }
        static Result recoveryRequired() { return Result(Kind::recoveryRequired, {}); }

        Kind kind() const { return kind_; }
        // The reason of `failed`; empty otherwise.
        const std::string& reason() const { return reason_; }

        friend bool operator==(const Result& a, const Result& b);

    private:
        Result(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

        Kind kind_;
        std::string reason_;
    };

    const Uuid& id() const { return id_; }
    const Result& result() const { return result_; }
    // Absent for a cancelled pause.
    const std::optional<LibraryLocation>& location() const { return location_; }

    friend bool operator==(const LibraryGateOutcome&, const LibraryGateOutcome&) = default;

private:
    friend class LibraryGate;
    LibraryGateOutcome(Uuid id, Result result, std::optional<LibraryLocation> location)
        : id_(id), result_(std::move(result)), location_(std::move(location)) {}

    Uuid id_;
    Result result_;
    std::optional<LibraryLocation> location_;
};

class LibraryGateSnapshot {
public:
    class Phase {
    public:
        enum class Kind { open, draining, moving, rebinding, recoveryRequired };

        static Phase open() { return Phase(Kind::open); }
        static Phase draining() { return Phase(Kind::draining); }
        static Phase moving(std::optional<LibraryGateProgress> progress = std::nullopt) {
            Phase phase(Kind::moving);
            phase.progress_ = std::move(progress);
            return phase;
        }
        static Phase rebinding() { return Phase(Kind::rebinding); }
        static Phase recoveryRequired(LibraryRecoveryFacts facts) {
            Phase phase(Kind::recoveryRequired);
            phase.facts_ = std::move(facts);
            return phase;
        }

        Kind kind() const { return kind_; }
        // The progress of `moving`, when reported.
        const std::optional<LibraryGateProgress>& progress() const { return progress_; }
        // The facts of `recoveryRequired`.
        const std::optional<LibraryRecoveryFacts>& facts() const { return facts_; }

        friend bool operator==(const Phase&, const Phase&) = default;

    private:
        explicit Phase(Kind kind) : kind_(kind) {}

        Kind kind_;
        std::optional<LibraryGateProgress> progress_;
        std::optional<LibraryRecoveryFacts> facts_;
    };

    // What the current or most recent pause or recovery was begun for.
    class Intent {
    public:
        enum class Kind { move, startup, recovery };

        // A move that the user asked for, to the folder `to`.
        static Intent move(std::string to) { return Intent(Kind::move, std::move(to)); }
        static Intent startup() { return Intent(Kind::startup, {}); }
        static Intent recovery() { return Intent(Kind::recovery, {}); }

        Kind kind() const { return kind_; }
        // The destination of `move`; empty otherwise.
        const std::string& destination() const { return destination_; }

        friend bool operator==(const Intent&, const Intent&) = default;

    private:
        Intent(Kind kind, std::string destination)
            : kind_(kind), destination_(std::move(destination)) {}

        Kind kind_;
        std::string destination_;
    };

    // One live transaction lease. `admittedAt` is the sequence of the first snapshot listing it.
    class Transaction {
    public:
        const Uuid& id() const { return id_; }
        const std::string& label() const { return label_; }
        uint64_t admittedAt() const { return admittedAt_; }

        friend bool operator==(const Transaction& a, const Transaction& b);

    private:
        friend class LibraryGate;
        Transaction(Uuid id, std::string label, uint64_t admittedAt)
            : id_(id), label_(std::move(label)), admittedAt_(admittedAt) {}

        Uuid id_;
        std::string label_;
        uint64_t admittedAt_;
    };

    // One live agent-run lease.
    class Run {
    public:
        const Uuid& id() const { return id_; }
        const LibraryGateSession& session() const { return session_; }
        uint64_t admittedAt() const { return admittedAt_; }

        friend bool operator==(const Run&, const Run&) = default;

    private:
        friend class LibraryGate;
        Run(Uuid id, LibraryGateSession session, uint64_t admittedAt)
            : id_(id), session_(std::move(session)), admittedAt_(admittedAt) {}

        Uuid id_;
        LibraryGateSession session_;
        uint64_t admittedAt_;
    };

    uint64_t sequence() const { return data_->sequence; }
    const Phase& phase() const { return data_->phase; }
    const std::optional<Intent>& intent() const { return data_->intent; }
    const std::vector<Transaction>& transactions() const { return data_->transactions; }
    const std::vector<Run>& runs() const { return data_->runs; }
    int64_t waitingAdmissionCount() const { return data_->waitingAdmissionCount; }
    int64_t drainWaiterCount() const { return data_->drainWaiterCount; }
    const std::optional<LibraryGateOutcome>& outcome() const { return data_->outcome; }
    const std::optional<LibraryAccessFailure>& accessFailure() const {
        return data_->accessFailure;
    }
    // The progress of a `moving` phase that carries one; absent otherwise.
    const std::optional<LibraryGateProgress>& progress() const { return data_->phase.progress(); }

    friend bool operator==(const LibraryGateSnapshot& a, const LibraryGateSnapshot& b) {
        return a.data_ == b.data_ || *a.data_ == *b.data_;
    }

private:
    friend class LibraryGate;

    struct Data {
        uint64_t sequence = 0;
        Phase phase = Phase::open();
        std::optional<Intent> intent;
        std::vector<Transaction> transactions;
        std::vector<Run> runs;
        int64_t waitingAdmissionCount = 0;
        int64_t drainWaiterCount = 0;
        std::optional<LibraryGateOutcome> outcome;
        std::optional<LibraryAccessFailure> accessFailure;

        friend bool operator==(const Data&, const Data&) = default;
    };

    explicit LibraryGateSnapshot(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

    std::shared_ptr<const Data> data_;
};

const char* kindName(LibraryGateSnapshot::Phase::Kind kind);
const char* kindName(LibraryGateSnapshot::Intent::Kind kind);
const char* kindName(LibraryGateOutcome::Result::Kind kind);

}  // namespace velto::core
