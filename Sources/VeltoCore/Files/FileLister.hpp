#pragma once

// Reads what lies under one folder for the file panel: a tree to a depth, the number of
// entries in each sub-folder, the newest files, a search by name, and the files that
// appeared or changed after a moment.
//
// Only files and folders are listed. Names beginning with "." (identity markers,
// version-control folders), symbolic links, devices, sockets and pipes never appear and are
// never followed. A kept name that is not valid UTF-8 cannot be shown without mangling it,
// so it fails the read instead of being skipped silently; two canonically equivalent
// spellings in one folder are two entries.
//
// Folders are walked by descriptor: every sub-folder is opened relative to its parent with
// O_NOFOLLOW, so a folder swapped for a link while the walk runs is refused, never
// followed, and no path is resolved again per entry.
//
// Operations block the calling thread; call them from a task, never the main thread. Every
// folder read first checks whether the running task was cancelled (base::CancellationError).
// Failures are LibraryError: `rootNotFound` for a root that is not an absolute path of an
// existing folder, `unreadable` (with the folder or item and the cause) for anything that
// cannot be read below it. There are no partial results. A lister may be used from several
// threads at once; its only state is `lastError`.
//
// Every file-system call goes through the file system the lister is given, so a test can
// fail any of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Files/FileEntry.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class FileLister {
public:
    using Date = FileEntry::Date;

    explicit FileLister(std::shared_ptr<storage::FileSystem> fileSystem);

    // The failure of the last `counts` call; none after a successful one.
    std::optional<LibraryError> lastError() const;

    // The folder's entries `depth` levels deep, folders first, then by name in the file
    // browser's order, at every level. At the last level folders carry `childCount`; above
    // it `children` too. A depth below 1 gives an empty list (after the root test).
    std::vector<FileEntry> list(const std::filesystem::path& folder, int depth);

    // For each visible sub-folder directly inside the folder, the number of visible entries
    // inside it. Never fails: a failure gives an empty map and is kept in `lastError`.
    std::map<std::string, std::int64_t> counts(const std::filesystem::path& folder);

    // At most `limit` files from anywhere below the folder, newest first.
    std::vector<FileEntry> recent(const std::filesystem::path& folder, int limit);

    // At most `limit` files and folders from anywhere below the folder whose name contains
    // the query (trimmed of white space) ignoring case, folders first, then by name.
    std::vector<FileEntry> search(std::string_view query, const std::filesystem::path& folder,
                                  int limit);

    // Every file below the folder modified or created strictly after `since`, newest first.
    std::vector<FileEntry> outputs(const std::filesystem::path& folder, Date since);

    // Folder-first name order: folders before files, then the localized standard order of
    // names, then the ids byte by byte.
    static bool folderFirst(const FileEntry& a, const FileEntry& b);
    // Later modification first (none counts as the distant past), then folder-first order.
    static bool newestFirst(const FileEntry& a, const FileEntry& b);

private:
    const std::shared_ptr<storage::FileSystem> fileSystem_;
    mutable std::mutex mutex_;
    std::optional<LibraryError> lastError_;
};

}  // namespace velto::core
