#pragma once

// What a completed or interrupted library move reports to the window that asked for it.

#include <exception>
#include <optional>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/LibraryGate/LibraryLocation.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

class LibraryMoveResult {
public:
    LibraryMoveResult(LibraryLocation location, std::optional<LibraryTree> tree,
                      std::optional<base::Uuid> recordID, std::exception_ptr failure)
        : location_(std::move(location)),
          tree_(std::move(tree)),
          recordID_(recordID),
          failure_(std::move(failure)) {}

    // Where the library is now, with the move that brought it there, or the facts of a
    // recovery when that cannot be decided.
    const LibraryLocation& location() const { return location_; }
    // The library read at its location, when it was read.
    const std::optional<LibraryTree>& tree() const { return tree_; }
    // The move's id, which is also the id of its change record.
    const std::optional<base::Uuid>& recordID() const { return recordID_; }
    // The error that stopped the move; null when nothing did.
    const std::exception_ptr& failure() const { return failure_; }

private:
    LibraryLocation location_;
    std::optional<LibraryTree> tree_;
    std::optional<base::Uuid> recordID_;
    std::exception_ptr failure_;
};

}  // namespace velto::core
