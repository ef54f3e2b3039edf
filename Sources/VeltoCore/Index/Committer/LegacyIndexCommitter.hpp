#pragma once

// The committer of the running application: it connects a library index to the Bubble store
// and to the folder source of the library. Edits and partial rescans go to the store (the
// source's retained store, else the one it borrows while that lives); full scans go to the
// folder source, which scans through the same store; processed file events go to the record journal of the
// index's current tree, for the path-reference upkeep.
//
// A value: copies are the same committer, because the cell that refers back to the index is
// shared. The cell's lock is held only while the weak reference is read or set, never while
// anything is awaited. The index is bound once, right after it is made and before anybody
// else sees it; a second binding is a programming error and stops the program.
//
// The section operations are addressed to the section whose key the committer was given;
// the application gives none, so they are refused (std::logic_error, nothing is done;
// file events are dropped).
//
// This component stands above the index, the folder source, the store and the journal
// that it joins.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "VeltoCore/Index/LibraryCommitting.hpp"
#include "VeltoCore/Index/SectionOperating.hpp"
#include "VeltoCore/Library/Session/SectionKey.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class FolderLibrarySource;
class LibraryIndex;
class LibrarySource;

class LegacyIndexCommitter final : public LibraryCommitting, public SectionOperating {
public:
    LegacyIndexCommitter(storage::LibraryRoot root, std::shared_ptr<FolderLibrarySource> source,
                         std::shared_ptr<const SectionKey> sectionKey = nullptr);

    // Makes `index` the committer's owner, held weakly. Aborts when an owner was bound before.
    void bind(const std::shared_ptr<LibraryIndex>& index) const;

    const storage::LibraryRoot& root() const override { return root_; }
    const std::shared_ptr<FolderLibrarySource>& source() const { return source_; }
    const std::shared_ptr<const SectionKey>& sectionKey() const { return sectionKey_; }

    // Through the store; LibraryError::rootNotFound (the source's root URL) when there is
    // none any more, before any gate entry.
    Committed commit(const LibraryTree& tree, const CommitBody& body) override;
    LibraryTree refresh(const LibraryTree& tree, const LibraryRefreshRequest& request) override;
    // The folder source's scan of the root, in its gate entry "扫描库".
    LibraryTree scan(int depth) override;
    // Hands the events and the owner's current tree (not a fresh scan) to the record journal
    // of that tree's root. Does nothing without an owner, a published tree or a store.
    void fileEvents(const std::vector<LibraryFileEvent>& events) noexcept override;

    LibraryTree refresh(const SectionKey& in, const LibraryTree& tree,
                        const LibraryRefreshRequest& request) override;
    LibraryTree scan(const SectionKey& in, int depth) override;
    void fileEvents(const SectionKey& in,
                    const std::vector<LibraryFileEvent>& events) noexcept override;

private:
    struct Owner {
        std::mutex mutex;
        std::weak_ptr<LibraryIndex> index;
        bool bound = false;
    };

    bool holds(const SectionKey& key) const { return sectionKey_ && sectionKey_.get() == &key; }
    void requireKey(const SectionKey& key) const;

    storage::LibraryRoot root_;
    std::shared_ptr<FolderLibrarySource> source_;
    std::shared_ptr<Owner> owner_;
    std::shared_ptr<const SectionKey> sectionKey_;
};

// An index over `source` with `cacheURL`. A folder source gets a committer over its resolved
// root, bound to the index, and lends the index its gate and its transparent depth as scan
// depth; any other source is read directly, with a gate of its own and scan depth 3. Both
// watch with the system's file events, time them with the continuous clock, ignore the
// record journal's own writes and write their cache. `fileSystem` is what the index and the
// root's resolution read through.
std::shared_ptr<LibraryIndex> makeLibraryIndex(std::shared_ptr<LibrarySource> source,
                                               std::optional<std::filesystem::path> cacheURL,
                                               std::shared_ptr<storage::FileSystem> fileSystem);

}  // namespace velto::core
