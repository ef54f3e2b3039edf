#include "VeltoCore/LibraryGate/LibraryGateError.hpp"

#include <string>

namespace velto::core {

LibraryPaused::LibraryPaused(Kind kind)
    : base::Error(std::string("LibraryPaused.") + kindName(kind)), kind_(kind) {}

LibraryGateError::LibraryGateError(Kind kind)
    : base::Error(std::string("LibraryGateError.") + kindName(kind)), kind_(kind) {}

const char* kindName(LibraryPaused::Kind kind) {
    switch (kind) {
        case LibraryPaused::Kind::paused:
            return "paused";
        case LibraryPaused::Kind::recovery:
            return "recovery";
    }
    return "unknown";
}

const char* kindName(LibraryGateError::Kind kind) {
    using Kind = LibraryGateError::Kind;
    switch (kind) {
        case Kind::invalidTransition:
            return "invalidTransition";
        case Kind::invalidPause:
            return "invalidPause";
        case Kind::invalidExclusive:
            return "invalidExclusive";
        case Kind::transactionsActive:
            return "transactionsActive";
        case Kind::pauseCancelled:
            return "pauseCancelled";
    }
    return "unknown";
}

}  // namespace velto::core
