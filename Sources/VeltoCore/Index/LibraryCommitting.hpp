#pragma once

// What a library index hands to the store that owns the library: edits made against the
// index's tree, full and partial rescans, and the batches of file events it processed, for
// the journal's reference upkeep.

#include <functional>
#include <unordered_set>
#include <vector>

#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Library/Session/LibraryRefreshRequest.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

class EditorWorkspace;

class LibraryCommitting {
public:
    // The body of an edit. A body's own result is carried by the caller around it (see
    // `LibraryIndex::edit`), so that one virtual operation serves every result type.
    using CommitBody = std::function<void(EditorWorkspace&)>;
    // What a commit leaves: the tree after the change, and the Bubbles whose files it
    // changed, which the index announces as content updates.
    struct Committed {
        LibraryTree tree;
        std::unordered_set<BubbleID> changed;
    };

    virtual ~LibraryCommitting() = default;

    // The resolved library folder: what the index watches, checks a cached tree against and
    // probes when reading fails.
    virtual const storage::LibraryRoot& root() const = 0;
    // Runs `body` on a working copy of `tree` and commits the change it composed. Throws the
    // body's, the store's and the journal's errors; LibrarySessionError::libraryChanged when
    // the library changed under the edit.
    virtual Committed commit(const LibraryTree& tree, const CommitBody& body) = 0;
    // `tree` with the parts that `request` names read again.
    virtual LibraryTree refresh(const LibraryTree& tree, const LibraryRefreshRequest& request) = 0;
    // A fresh tree of the whole library.
    virtual LibraryTree scan(int depth) = 0;
    // Every processed batch, own writes included. Never fails.
    virtual void fileEvents(const std::vector<LibraryFileEvent>& events) noexcept = 0;
};

}  // namespace velto::core
