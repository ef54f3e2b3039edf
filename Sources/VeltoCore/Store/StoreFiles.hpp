#pragma once

// The file access of the internal data package. Still to come: its reads, writes and gate.
//
// The package folder is opened once, as a trusted root of the path guard held for as long as
// this value or a copy of it lives: every path below it is then resolved from that
// descriptor, beneath it and with no symbolic link allowed, so a link planted inside the
// package can never redirect an access. Where things lie inside the package is the layout's
// to say.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class StoreFiles {
public:
    // Opens the package folder of `layout` through the environment's file system. Fails with
    // BubbleStoreError::io (the package folder, the storage failure as its cause) when the
    // folder cannot be opened.
    static StoreFiles open(StoreLayout layout, storage::StorageEnvironment environment);

    // The store folder: one internal folder per Bubble, named by its UUID in lower case.
    const std::filesystem::path& root() const { return root_; }
    const StoreLayout& layout() const { return layout_; }
    // What every access goes through: its file system, sync policy and clock.
    const storage::StorageEnvironment& environment() const { return environment_; }

    // The library's settings file; the library's journal folder lies beside it.
    std::filesystem::path libraryFile(const storage::LibraryRoot& library) const {
        return layout_.libraryFile(library);
    }

    // The bytes of the internal file at `url`, or nothing when no file is there. Read
    // without following a link and without blocking on anything but a regular file.
    // BubbleStoreError::io (the file, the storage failure as its cause) otherwise.
    std::optional<std::string> read(const std::filesystem::path& url) const;

private:
    StoreFiles(StoreLayout layout, storage::StorageEnvironment environment,
               std::shared_ptr<const storage::TrustedRoot> package);

    StoreLayout layout_;
    std::filesystem::path root_;
    storage::StorageEnvironment environment_;
    std::shared_ptr<const storage::TrustedRoot> package_;
};

}  // namespace velto::core
