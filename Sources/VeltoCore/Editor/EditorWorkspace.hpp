#pragma once

// The editor's working copy of a library tree: a committing store hands one to the body of
// an edit, which composes its change against the tree it was made from. The store then runs
// the composed change plan through the record journal of the tree's library. Still to grow:
// the editor's own operations, which compose the plan step by step.

#include <memory>
#include <utility>

#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

// The plan's format stands above the editor, which only carries it from the body to the store.
struct ChangePlan;

class EditorWorkspace {
public:
    explicit EditorWorkspace(LibraryTree tree) : tree_(std::move(tree)) {}

    // The tree the change is composed against.
    const LibraryTree& tree() const { return tree_; }

    // The change the body composed; none when the body changed nothing.
    const std::shared_ptr<const ChangePlan>& plan() const { return plan_; }
    // Replaces the composed change.
    void propose(std::shared_ptr<const ChangePlan> plan) { plan_ = std::move(plan); }

private:
    LibraryTree tree_;
    std::shared_ptr<const ChangePlan> plan_;
};

}  // namespace velto::core
