#pragma once

// The editor's working copy of a library tree: a committing store hands one to the body of
// an edit, which composes its change against the tree it was made from and says what the
// change touches. The store then runs the composed change plan through the record journal of
// the tree's library, rescans what the body named and hands the new tree back. Still to grow:
// the editor's own operations, which compose the plan step by step.
//
// What the body leaves decides the commit: `plan` (none: nothing is run), the Bubbles whose
// settings changed (`metadata`), went away (`removed`) or whose files changed (`content`,
// handed back to the caller), the folders to read again (`subtrees`), whether the library
// folder's own entries changed (`rootChanged`), files written that may hold path references
// (`referenceWrites`), a tree already known to be the result (`committedTree`: no rescan),
// how the change trashes items (`changeRecycle`) and a check of the resulting tree made
// inside the change (`changeValidation`).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

// The plan's format, the internal storage and the plan context stand above the editor,
// which only carries them between the store and the body.
struct ChangePlan;
struct PlanContext;
class BubbleStorage;

class EditorWorkspace {
public:
    // What the committing store gives the body besides the tree.
    struct Setup {
        std::shared_ptr<const BubbleStorage> storage;
        std::optional<storage::StorageEnvironment> environment;
        std::shared_ptr<const PlanContext> context;
    };

    using Recycle = std::function<std::filesystem::path(const std::filesystem::path&)>;
    using Validation = std::function<void(const LibraryTree&)>;

    explicit EditorWorkspace(LibraryTree tree) : tree_(std::move(tree)) {}
    EditorWorkspace(LibraryTree tree, Setup setup)
        : tree_(std::move(tree)), setup_(std::move(setup)) {}

    // The library folder of the tree.
    const std::filesystem::path& root() const { return tree_.rootURL(); }
    // The tree the change is composed against.
    const LibraryTree& tree() const { return tree_; }
    // Null, or none, when the workspace was made without a store.
    const std::shared_ptr<const BubbleStorage>& storage() const { return setup_.storage; }
    const std::optional<storage::StorageEnvironment>& environment() const {
        return setup_.environment;
    }
    const std::shared_ptr<const PlanContext>& context() const { return setup_.context; }

    // The change the body composed; none when the body changed nothing.
    const std::shared_ptr<const ChangePlan>& plan() const { return plan_; }
    // Replaces the composed change.
    void propose(std::shared_ptr<const ChangePlan> plan) { plan_ = std::move(plan); }

    std::unordered_set<BubbleID> metadata;
    std::unordered_set<BubbleID> removed;
    std::unordered_set<BubbleID> content;
    std::set<std::filesystem::path> subtrees;
    std::set<std::filesystem::path> referenceWrites;
    bool rootChanged = false;
    std::optional<LibraryTree> committedTree;
    Recycle changeRecycle;
    Validation changeValidation;

private:
    LibraryTree tree_;
    Setup setup_;
    std::shared_ptr<const ChangePlan> plan_;
};

}  // namespace velto::core
