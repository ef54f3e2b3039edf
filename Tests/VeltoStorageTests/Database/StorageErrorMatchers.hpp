#pragma once

// Runs a callable that must fail with a StorageError and hands back that error, so a
// test can compare it as a whole value.

#include <gtest/gtest.h>

#include <optional>

#include "VeltoStorage/StorageError.hpp"

namespace velto::storage::testing {

template <class Body>
std::optional<StorageError> storageErrorOf(Body&& body) {
    try {
        body();
    } catch (const StorageError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected a StorageError, got: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "expected a StorageError, nothing was thrown";
    return std::nullopt;
}

}  // namespace velto::storage::testing

namespace velto::storage {
inline void PrintTo(const StorageError& error, std::ostream* out) {
    *out << error.what();
}
}  // namespace velto::storage
