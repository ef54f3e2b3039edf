#pragma once

// Helpers shared by the library gate's tests.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core::test {

using Phase = LibraryGateSnapshot::Phase;
using Intent = LibraryGateSnapshot::Intent;
using Result = LibraryGateOutcome::Result;

// Everything buffered in `subscription` now, without blocking.
inline std::vector<LibraryGateSnapshot> takeBuffered(
    LibraryGate::SnapshotSubscription& subscription) {
    std::vector<LibraryGateSnapshot> taken;
    while (auto snapshot = subscription.tryNext())
        taken.push_back(std::move(*snapshot));
    return taken;
}

// Blocks until a snapshot satisfying `predicate` arrives; returns it.
inline LibraryGateSnapshot waitFor(
    LibraryGate::SnapshotSubscription& subscription,
    const std::function<bool(const LibraryGateSnapshot&)>& predicate) {
    for (;;) {
        auto snapshot = subscription.next();
        if (!snapshot) throw std::runtime_error("the snapshot stream ended");
        if (predicate(*snapshot)) return std::move(*snapshot);
    }
}

inline std::vector<std::string> labels(const LibraryGateSnapshot& snapshot) {
    std::vector<std::string> result;
    for (const auto& transaction : snapshot.transactions())
        result.push_back(transaction.label());
    return result;
}

// Access refused by the privacy settings, as the gate reports it.
inline LibraryAccessFailure deniedFailure() {
    return LibraryAccessFailure("/home/u/Documents/Lib",
                                LibraryAccessFailure::Cause::privacy("“文稿”文件夹"));
}

inline LibraryLocation someLocation(const std::string& root = "/lib") {
    return LibraryLocation::at(root);
}

inline LibraryLocation unresolvedLocation(const std::string& reason = "移动中断") {
    return LibraryLocation::unresolved(
        LibraryRecoveryFacts("/store/move.json", Uuid::randomNonSecret(), "/old", "/new", reason,
                             LibraryRecoveryFacts::Next::resume()));
}

// Runs `body` and returns the kind of the `Error` it threw; fails the test otherwise.
template <class Error, class F>
std::optional<typename Error::Kind> errorKindOf(F&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error.kind();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error was thrown";
    return std::nullopt;
}

template <class F>
std::optional<LibraryGateError::Kind> gateErrorOf(F&& body) {
    return errorKindOf<LibraryGateError>(std::forward<F>(body));
}

template <class F>
std::optional<LibraryPaused::Kind> pausedErrorOf(F&& body) {
    return errorKindOf<LibraryPaused>(std::forward<F>(body));
}

}  // namespace velto::core::test
