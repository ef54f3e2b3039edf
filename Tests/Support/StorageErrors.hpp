#pragma once

// The StorageError a callable throws, so a test can compare it as a whole value.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <ostream>

#include "VeltoStorage/StorageError.hpp"

namespace velto::test {

// The StorageError `body` throws; nothing when it returns normally, so that comparing the
// answer with an expected error fails for a call that did not fail. Any other exception
// fails the test and answers nothing.
template <class Body>
std::optional<storage::StorageError> storageErrorOf(Body&& body) {
    try {
        body();
    } catch (const storage::StorageError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected a StorageError, got: " << other.what();
    }
    return std::nullopt;
}

}  // namespace velto::test

namespace velto::storage {
inline void PrintTo(const StorageError& error, std::ostream* out) {
    *out << error.what();
}
}  // namespace velto::storage
