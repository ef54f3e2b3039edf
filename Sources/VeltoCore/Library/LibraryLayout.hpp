#pragma once

// A library folder in the form that opening a library works with from then on: its path
// standardised and every symbolic link on it resolved, so the root that is read, scanned,
// watched and reconciled is one and the same however the user reached it.

#include <filesystem>

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class LibraryLayout {
public:
    explicit LibraryLayout(std::filesystem::path fileRoot) : fileRoot_(std::move(fileRoot)) {}

    // The layout of the library folder `url` (relative to the current folder when
    // relative), resolved on a task of its own. A part that does not exist, or cannot be
    // examined, is kept as written: a missing root is the root probe's to report.
    static LibraryLayout resolve(storage::FileSystem& files, const std::filesystem::path& url);
    // Whether `url` is an existing folder (LibraryRootProbe::exists).
    static bool exists(storage::FileSystem& files, const std::filesystem::path& url);

    const std::filesystem::path& fileRoot() const { return fileRoot_; }

    friend bool operator==(const LibraryLayout&, const LibraryLayout&) = default;

private:
    std::filesystem::path fileRoot_;
};

}  // namespace velto::core
