#pragma once

// One change on disk below a watched library folder or one of the library's folders in the
// internal store, as the file watcher reports it and the library index plans its rescans
// from it. A plain value, sent between threads freely. Events have no equality: a batch may
// hold the same change twice, and the plan's sets collapse them.

#include <filesystem>
#include <utility>

namespace velto::core {

struct LibraryFileEvent {
    // The constructor's order (not the fields'): folder flag, full-scan flag, structure flag.
    LibraryFileEvent(std::filesystem::path url, bool isDirectory, bool requiresFullScan,
                     bool directoryStructureChanged)
        : url(std::move(url)),
          isDirectory(isDirectory),
          directoryStructureChanged(directoryStructureChanged),
          requiresFullScan(requiresFullScan) {}

    // The item the event is about, as an absolute path.
    std::filesystem::path url;
    bool isDirectory;
    // The item was created, removed or moved (renamed included).
    bool directoryStructureChanged;
    // The watcher lost track (events dropped, the watched root changed, a volume came or
    // went): only a full scan is safe.
    bool requiresFullScan;
};

}  // namespace velto::core
