#pragma once

// The difference between two successive trees of one library, as the index hands it to the
// subscribers that follow a library without re-reading the whole tree. A delta carries the
// new tree itself, so a subscriber that only receives deltas always has the current tree.
//
// A Bubble of the new tree is compared with its predecessor: the Bubble of the previous
// tree with the same identity UUID, or else with the same id. Ids are compared for
// `inserted` and `removed` alone. The lists of new-tree ids are in the new tree's
// depth-first order (roots in order, each Bubble before its descendants, children in
// order); `removed` is in the previous tree's.
//
// Trees share every Bubble that did not change, so the comparison walks only the Bubbles
// that are not shared between the two trees and the children of those: a subtree that both
// trees hold as the same node cannot contribute anything.

#include <optional>
#include <vector>

#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

class LibraryDelta {
public:
    // `from` is null for an index's first publication.
    LibraryDelta(const LibraryTree* from, LibraryTree to);
    LibraryDelta(const std::optional<LibraryTree>& from, LibraryTree to)
        : LibraryDelta(from ? &*from : nullptr, std::move(to)) {}

    // Ids of the new tree that the previous one lacks.
    const std::vector<BubbleID>& inserted() const { return inserted_; }
    // Ids of the previous tree that the new one lacks.
    const std::vector<BubbleID>& removed() const { return removed_; }
    // Display name or folder name changed.
    const std::vector<BubbleID>& renamed() const { return renamed_; }
    // Parent or own id changed.
    const std::vector<BubbleID>& moved() const { return moved_; }
    // Identity, format, settings, locations, effective visibility or child list changed.
    const std::vector<BubbleID>& metaChanged() const { return metaChanged_; }
    // The sequence of root ids differs.
    bool rootOrderChanged() const { return rootOrderChanged_; }
    const LibraryTree& tree() const { return tree_; }

private:
    std::vector<BubbleID> inserted_;
    std::vector<BubbleID> removed_;
    std::vector<BubbleID> renamed_;
    std::vector<BubbleID> moved_;
    std::vector<BubbleID> metaChanged_;
    bool rootOrderChanged_ = false;
    LibraryTree tree_;
};

}  // namespace velto::core
