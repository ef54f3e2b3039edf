#pragma once

// The library source over a folder: every tree is a fresh folder scan, made inside an entry
// of the library gate, so that a scan never runs while a library move holds the gate shut.
// It may keep a Bubble store or borrow one weakly: a committer over the source commits and
// refreshes through it. Still to grow: the store's repairs during the scan.

#include <filesystem>
#include <memory>
#include <vector>

#include "VeltoCore/Library/LibrarySource.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class BubbleStore;
class LibraryGate;

class FolderLibrarySource final : public LibrarySource {
public:
    struct Options {
        int maxTransparentDepth = 3;
    };

    // `storage` is the internal store whose Bubble folder root (`storeRoot`) holds the
    // library's Bubble records. `retainedStore` is kept alive by the source; `borrowedStore`
    // is followed only while its owner keeps it (the store that owns the library's index
    // lends itself this way, so that the source never keeps its owner alive).
    FolderLibrarySource(std::filesystem::path rootURL, Options options,
                        std::shared_ptr<LibraryGate> gate, BubbleStorage storage,
                        storage::StorageEnvironment environment,
                        std::shared_ptr<BubbleStore> retainedStore = nullptr,
                        std::weak_ptr<BubbleStore> borrowedStore = {});

    const std::filesystem::path& rootURL() const { return rootURL_; }
    const Options& options() const { return options_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    const std::filesystem::path& storeRoot() const { return storage_.layout().internalRoot; }
    const std::shared_ptr<BubbleStore>& retainedStore() const { return retainedStore_; }
    const std::weak_ptr<BubbleStore>& borrowedStore() const { return borrowedStore_; }
    // The retained store, else the borrowed one while it lives, else null.
    std::shared_ptr<BubbleStore> store() const {
        return retainedStore_ ? retainedStore_ : borrowedStore_.lock();
    }

    // The folder `root` scanned with `depth` levels of plain folders searched for OBJ
    // folders, inside the gate entry "扫描库". Throws the scan's and the gate's errors.
    LibraryTree scan(const std::filesystem::path& root, int depth) const;

    LibraryTree readTree() override { return scan(rootURL_, options_.maxTransparentDepth); }
    // The store's Bubble folder root, then the "libraries" folder beside it.
    std::vector<std::filesystem::path> storageDirectories() const override;

private:
    std::filesystem::path rootURL_;
    Options options_;
    std::shared_ptr<LibraryGate> gate_;
    BubbleStorage storage_;
    storage::StorageEnvironment environment_;
    std::shared_ptr<BubbleStore> retainedStore_;
    std::weak_ptr<BubbleStore> borrowedStore_;
};

}  // namespace velto::core
