#pragma once

// What a library index hands to the store that owns the library: full and partial rescans,
// and the batches of file events it processed, for the journal's reference upkeep. Still to
// grow: committing an edit made against the index's tree.

#include <vector>

#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Library/Session/LibraryRefreshRequest.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

class LibraryCommitting {
public:
    virtual ~LibraryCommitting() = default;

    // The resolved library folder: what the index watches, checks a cached tree against and
    // probes when reading fails.
    virtual const storage::LibraryRoot& root() const = 0;
    // `tree` with the parts that `request` names read again.
    virtual LibraryTree refresh(const LibraryTree& tree, const LibraryRefreshRequest& request) = 0;
    // A fresh tree of the whole library.
    virtual LibraryTree scan(int depth) = 0;
    // Every processed batch, own writes included. Never fails.
    virtual void fileEvents(const std::vector<LibraryFileEvent>& events) noexcept = 0;
};

}  // namespace velto::core
