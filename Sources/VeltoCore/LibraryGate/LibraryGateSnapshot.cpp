#include "VeltoCore/LibraryGate/LibraryGateSnapshot.hpp"

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

bool operator==(const LibraryGateProgress& a, const LibraryGateProgress& b) {
    return a.completed_ == b.completed_ && a.total_ == b.total_ &&
           base::canonicallyEqual(a.label_, b.label_);
}

bool operator==(const LibraryGateSession& a, const LibraryGateSession& b) {
    return a.id_ == b.id_ && base::canonicallyEqual(a.name_, b.name_);
}

bool operator==(const LibraryGateOutcome::Result& a, const LibraryGateOutcome::Result& b) {
    return a.kind_ == b.kind_ && base::canonicallyEqual(a.reason_, b.reason_);
}

bool operator==(const LibraryGateSnapshot::Transaction& a,
                const LibraryGateSnapshot::Transaction& b) {
    return a.id_ == b.id_ && base::canonicallyEqual(a.label_, b.label_) &&
           a.admittedAt_ == b.admittedAt_;
}

const char* kindName(LibraryGateSnapshot::Phase::Kind kind) {
    using Kind = LibraryGateSnapshot::Phase::Kind;
    switch (kind) {
        case Kind::open:
            return "open";
        case Kind::draining:
            return "draining";
        case Kind::moving:
            return "moving";
        case Kind::rebinding:
            return "rebinding";
        case Kind::recoveryRequired:
            return "recoveryRequired";
    }
    return "unknown";
}

const char* kindName(LibraryGateSnapshot::Intent::Kind kind) {
    using Kind = LibraryGateSnapshot::Intent::Kind;
    switch (kind) {
        case Kind::move:
            return "move";
        case Kind::startup:
            return "startup";
        case Kind::recovery:
            return "recovery";
    }
    return "unknown";
}

const char* kindName(LibraryGateOutcome::Result::Kind kind) {
    using Kind = LibraryGateOutcome::Result::Kind;
    switch (kind) {
        case Kind::failed:
            return "failed";
        case Kind::completed:
            return "completed";
        case Kind::cancelled:
            return "cancelled";
        case Kind::recoveryRequired:
            return "recoveryRequired";
    }
    return "unknown";
}

}  // namespace velto::core
