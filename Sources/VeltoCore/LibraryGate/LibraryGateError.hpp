#pragma once

// The two error types of the library gate. Neither carries text: `userMessage()` is empty and
// every caller words its own notice. Both are hashable by case.

#include <cstddef>
#include <functional>

#include "VeltoBase/Error.hpp"

namespace velto::core {

// An admission refused because the gate is not open.
class LibraryPaused : public base::Error {
public:
    enum class Kind { paused, recovery };

    // A pause or an exclusive access is in force.
    static LibraryPaused paused() { return LibraryPaused(Kind::paused); }
    // The library waits for the recovery of an interrupted move.
    static LibraryPaused recovery() { return LibraryPaused(Kind::recovery); }

    Kind kind() const { return kind_; }

    friend bool operator==(const LibraryPaused& a, const LibraryPaused& b) {
        return a.kind_ == b.kind_;
    }

private:
    explicit LibraryPaused(Kind kind);

    Kind kind_;
};

// A pause or exclusive operation that does not fit the gate's state.
class LibraryGateError : public base::Error {
public:
    enum class Kind {
        invalidTransition,
        invalidPause,
        invalidExclusive,
        transactionsActive,
        pauseCancelled,
    };

    static LibraryGateError invalidTransition() {
        return LibraryGateError(Kind::invalidTransition);
    }
    static LibraryGateError invalidPause() { return LibraryGateError(Kind::invalidPause); }
    static LibraryGateError invalidExclusive() { return LibraryGateError(Kind::invalidExclusive); }
    static LibraryGateError transactionsActive() {
        return LibraryGateError(Kind::transactionsActive);
    }
    static LibraryGateError pauseCancelled() { return LibraryGateError(Kind::pauseCancelled); }

    Kind kind() const { return kind_; }

    friend bool operator==(const LibraryGateError& a, const LibraryGateError& b) {
        return a.kind_ == b.kind_;
    }

private:
    explicit LibraryGateError(Kind kind);

    Kind kind_;
};

const char* kindName(LibraryPaused::Kind kind);
const char* kindName(LibraryGateError::Kind kind);

}  // namespace velto::core

template <>
struct std::hash<velto::core::LibraryPaused> {
    std::size_t operator()(const velto::core::LibraryPaused& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};

template <>
struct std::hash<velto::core::LibraryGateError> {
    std::size_t operator()(const velto::core::LibraryGateError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
