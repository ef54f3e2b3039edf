#pragma once

// What the polling file watcher compares from one pass to the next: every followed item
// below the library and its storage folders (FileEventScope) with its kind, modification
// time and size. Two snapshots give the events that lead from one to the other.
//
// Symbolic links are never entered nor recorded. An item that vanishes during the walk is
// simply absent. A folder below a top folder that cannot be read keeps the items the
// previous snapshot had below it, so that it does not look as if everything in it had
// been deleted; it is listed in `unreadable`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class FileEventSnapshot {
public:
    struct Stamp {
        bool directory = false;
        // Files only: modification time in nanoseconds since the epoch, and size in bytes.
        std::optional<std::int64_t> modified;
        std::optional<std::uint64_t> size;

        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    // Walks `root` (the library) and the `storage` folders through `fs`. Throws
    // LibraryError::unreadable when a top folder or an item's status cannot be read for any
    // reason other than its absence, and base::CancellationError when the running task is
    // cancelled. `previous` (may be null) lends its items to folders that cannot be read.
    FileEventSnapshot(storage::FileSystem& fs, const std::filesystem::path& root,
                      const std::vector<std::filesystem::path>& storage,
                      const FileEventSnapshot* previous = nullptr);

    // The events that lead from `older` to this snapshot, sorted by path: one per item added,
    // removed or changed, each marked as a change of structure; the library root's own
    // event asks for a full scan.
    std::vector<LibraryFileEvent> changes(const FileEventSnapshot& older) const;

    const std::unordered_map<std::string, Stamp>& entries() const { return entries_; }
    const std::string& rootPath() const { return rootPath_; }
    struct Unreadable {
        std::string path;
        int error;
    };
    const std::vector<Unreadable>& unreadable() const { return unreadable_; }

    friend bool operator==(const FileEventSnapshot& a, const FileEventSnapshot& b) {
        return a.entries_ == b.entries_ && a.rootPath_ == b.rootPath_;
    }

private:
    std::unordered_map<std::string, Stamp> entries_;
    std::string rootPath_;
    std::vector<Unreadable> unreadable_;
};

}  // namespace velto::core
