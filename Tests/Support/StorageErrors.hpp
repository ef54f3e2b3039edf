#pragma once

// The StorageError a callable throws, so a test can compare it as a whole value.

#include <optional>
#include <ostream>
#include <utility>

#include "Support/ErrorOf.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::test {

// The StorageError `body` throws; nothing when it returns normally (see errorOf).
template <class Body>
std::optional<storage::StorageError> storageErrorOf(Body&& body) {
    return errorOf<storage::StorageError>(std::forward<Body>(body));
}

}  // namespace velto::test

namespace velto::storage {
inline void PrintTo(const StorageError& error, std::ostream* out) {
    *out << error.what();
}
}  // namespace velto::storage
