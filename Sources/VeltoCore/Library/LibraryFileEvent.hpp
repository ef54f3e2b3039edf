#pragma once

// One file event of a watched library folder, as the library index plans its rescans from
// it. Still to come: the file watching that reports events and the rest of their fields.

#include <filesystem>

namespace velto::core {

struct LibraryFileEvent {
    // The item the event is about.
    std::filesystem::path url;
    // The watcher lost track (an overflow, a dropped stream): only a full scan is safe.
    bool requiresFullScan = false;

    friend bool operator==(const LibraryFileEvent&, const LibraryFileEvent&) = default;
};

}  // namespace velto::core
