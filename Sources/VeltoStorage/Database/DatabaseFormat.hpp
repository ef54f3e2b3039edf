#pragma once

// The format stamp of a database file: SQLite's `application_id` and `user_version`.
// Known to code as `Database::Format`; it lives in its own header so that the
// transaction handle can stamp a format without depending on the database handle.

#include <cstdint>

namespace velto::storage {

struct DatabaseFormat {
    std::int32_t applicationID = 0;
    std::int32_t version = 0;

    friend bool operator==(const DatabaseFormat&, const DatabaseFormat&) = default;
};

}  // namespace velto::storage
