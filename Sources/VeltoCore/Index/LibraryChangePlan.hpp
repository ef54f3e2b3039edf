#pragma once

// The smallest rescan that brings a library's tree up to date after a batch of file events.
//
// A plan asks for a full rescan, or names the Bubble subtrees to rescan, the Bubbles whose
// internal records (settings, instructions, run script) changed and whether the library's
// own settings file changed, or, when nothing structural happened, the Bubbles whose files
// only changed in content. The application's own writes are left out first, by asking the
// own-write checker about every event. Building a plan reads no files and never fails.

#include <filesystem>
#include <set>
#include <unordered_set>
#include <vector>

#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Index/OwnWriteChecking.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

struct LibraryChangePlan {
    // The empty plan: nothing to do.
    LibraryChangePlan() = default;
    // `events` in arrival order; `tree` the index's current tree; `storage` the library's
    // folders in the internal store (the Bubble folder root and the "libraries" folder
    // beside it). `ownWrites` is asked once per event, in order, before anything else.
    LibraryChangePlan(const std::vector<LibraryFileEvent>& events, const LibraryTree& tree,
                      const std::vector<std::filesystem::path>& storage,
                      const OwnWriteChecking& ownWrites);

    bool fullScan = false;
    // Bubble folders, or top-level folders of the library that hold no Bubble yet.
    std::set<std::filesystem::path> subtrees;
    // Bubbles whose record files in the internal store changed.
    std::unordered_set<BubbleID> metadata;
    // Bubbles in which an ordinary file changed, the tree's structure untouched.
    std::unordered_set<BubbleID> contentChanged;
    // The library's "library.json" in the internal store changed.
    bool rootChanged = false;

    bool empty() const {
        return !fullScan && subtrees.empty() && metadata.empty() && contentChanged.empty() &&
               !rootChanged;
    }
};

}  // namespace velto::core
