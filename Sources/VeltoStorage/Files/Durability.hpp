#pragma once

// How durable the result of a write must be.

namespace velto::storage {

enum class Durability {
    full,     // on the storage medium: fsync
    barrier,  // ordered before later writes: fdatasync (fsync where that is refused)
    visible,  // visible to other processes; nothing is synced
};

const char* durabilityName(Durability durability);

}  // namespace velto::storage
