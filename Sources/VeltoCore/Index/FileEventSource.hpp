#pragma once

// Where the library index learns about changes on disk: a source that, given the library
// root and the library's folders in the internal store, reports every change below them as
// batches of events until the subscription it returned is stopped. The system's source
// watches with inotify and falls back to polling (SystemFileEventSource, FileEventWatcher.hpp);
// tests put their own source in its place.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "VeltoCore/Index/LibraryFileEvent.hpp"

namespace velto::core {

class FileEventSubscription {
public:
    virtual ~FileEventSubscription() = default;
    // Ends the delivery of events; calling it again does nothing.
    virtual void stop() = 0;
};

class FileEventSource {
public:
    // Called from the source's own thread, never from the caller's.
    using Failed = std::function<void(std::exception_ptr)>;
    using Handler = std::function<void(std::vector<LibraryFileEvent>)>;

    virtual ~FileEventSource() = default;
    // `roots`: the library root first, then the storage folders. Throws when watching
    // cannot start. Releasing the subscription stops it too.
    virtual std::unique_ptr<FileEventSubscription> start(
        const std::vector<std::filesystem::path>& roots, Failed failed, Handler handler) = 0;
};

}  // namespace velto::core
