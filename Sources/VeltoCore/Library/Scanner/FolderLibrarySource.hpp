#pragma once

// The library source over a folder, read through the Bubble store: every tree is the store's
// scan of the folder (the library's record journal made ready first). The scan runs on a task
// of its own, which starts with nothing of the caller's but the gate lease it holds for the
// scan and the caller's exclusive access of the gate, so that the store's entries inside it
// are admitted as the caller's work.
//
// A source keeps its store alive or only borrows it: the store that owns a library's index
// lends itself to the index's source, so that the index never keeps its owner alive. Without
// a store every read fails with LibraryError::rootNotFound for the source's folder, before
// the gate is touched.

#include <filesystem>
#include <memory>
#include <vector>

#include "VeltoCore/Library/LibrarySource.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

class BubbleStore;
class LibraryGate;

class FolderLibrarySource final : public LibrarySource {
public:
    struct Options {
        // How many levels of plain folders are searched for OBJ folders.
        int maxTransparentDepth = 3;
    };

    // The gate label of a scan.
    static constexpr const char* kScanLabel = "扫描库";

    // A source that keeps `store` alive; its gate and internal root are the store's.
    FolderLibrarySource(std::filesystem::path rootURL, Options options,
                        std::shared_ptr<BubbleStore> store);
    // A source that follows `store` only while its owner keeps it.
    static std::shared_ptr<FolderLibrarySource> borrowing(
        std::filesystem::path rootURL, Options options, const std::shared_ptr<BubbleStore>& store);

    const std::filesystem::path& rootURL() const { return rootURL_; }
    const Options& options() const { return options_; }
    const std::shared_ptr<BubbleStore>& retainedStore() const { return retainedStore_; }
    const std::weak_ptr<BubbleStore>& borrowedStore() const { return borrowedStore_; }
    // The store's gate (null for a source made without a store).
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    // The folder of the store's per-Bubble internal folders.
    const std::filesystem::path& storeRoot() const { return storeRoot_; }
    // The retained store, else the borrowed one while it lives, else null.
    std::shared_ptr<BubbleStore> store() const {
        return retainedStore_ ? retainedStore_ : borrowedStore_.lock();
    }

    // The store's scan of `root`, `depth` levels of plain folders deep. Holds the gate for
    // the scan ("扫描库": one more reference to the caller's lease, a lease of its own outside
    // one, none for the gate's exclusive holder) until the scan has ended. Cancelling the
    // calling task cancels the scan. Throws LibraryError::rootNotFound (no store), the gate's
    // refusal, base::CancellationError and the store's errors.
    LibraryTree scan(const std::filesystem::path& root, int depth) const;

    // `scan` of the standardised folder with the options' depth, inside the gate entry
    // "扫描库". Fails as `scan` does.
    LibraryTree readTree() override;
    // The store's internal root, then the "libraries" folder beside it.
    std::vector<std::filesystem::path> storageDirectories() const override;

private:
    FolderLibrarySource(std::filesystem::path rootURL, Options options,
                        std::shared_ptr<BubbleStore> retained, std::weak_ptr<BubbleStore> borrowed,
                        const BubbleStore* store);

    std::filesystem::path rootURL_;
    Options options_;
    std::shared_ptr<BubbleStore> retainedStore_;
    std::weak_ptr<BubbleStore> borrowedStore_;
    std::shared_ptr<LibraryGate> gate_;
    std::filesystem::path storeRoot_;
};

}  // namespace velto::core
