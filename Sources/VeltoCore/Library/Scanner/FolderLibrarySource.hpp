#pragma once

// The library source over a folder: every tree is a fresh folder scan, made inside an entry
// of the library gate, so that a scan never runs while a library move holds the gate shut.
// Still to grow: the Bubble store kept or borrowed for repairs during the scan.

#include <filesystem>
#include <memory>
#include <vector>

#include "VeltoCore/Library/LibrarySource.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryGate;

class FolderLibrarySource final : public LibrarySource {
public:
    struct Options {
        int maxTransparentDepth = 3;
    };

    // `storage` is the internal store whose Bubble folder root (`storeRoot`) holds the
    // library's Bubble records.
    FolderLibrarySource(std::filesystem::path rootURL, Options options,
                        std::shared_ptr<LibraryGate> gate, BubbleStorage storage,
                        storage::StorageEnvironment environment);

    const std::filesystem::path& rootURL() const { return rootURL_; }
    const Options& options() const { return options_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    const std::filesystem::path& storeRoot() const { return storage_.layout().internalRoot; }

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
};

}  // namespace velto::core
