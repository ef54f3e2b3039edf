#pragma once

// The system's file event source: inotify with one watch per followed folder, or polling
// when the kernel cannot give the watches.
//
// Watching: every followed folder (FileEventScope) gets a watch, added from the folder's
// own descriptor so that no symbolic link is ever followed. A folder that appears gets its
// watch at once and is walked, so what was made inside it before the watch existed is
// reported too. The root's parent is watched for the root's own name, so that the root
// being deleted, moved away or coming back is seen. Whenever the watches can no longer
// vouch for the tree (the kernel's queue overflowed, a volume went away, the root was
// deleted, moved or had its permissions changed, a watch could not be added) one event
// asks for a full scan. Events are gathered for a short window (50 ms) on the watcher's
// thread and handed over as one batch; a watcher thread waits for events, the window's end
// and its stop signal (an eventfd) together.
//
// Polling, when the kernel refuses the watches at the start (ENOSPC: too many watches in
// use) or later: the followed items are compared with the previous pass
// (FileEventSnapshot). The interval grows with the walk's cost, so a large library is
// never walked back to back: at least 0.2 s, at least ten times what the last walk took.
//
// Every system call goes through the given FileSystem, and every timer runs on the given
// clock. `changed` and `failed` are called on the watcher's thread.

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Index/FileEventSource.hpp"
#include "VeltoCore/Index/LibraryFileEvent.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class FileEventWatcher final : public FileEventSubscription {
public:
    struct Options {
        // How long events are gathered after the first of a batch.
        std::chrono::nanoseconds coalescing = std::chrono::milliseconds(50);
        // A batch this large is handed over at once.
        std::size_t maximumBatch = 8192;
        // Polling: the shortest and the longest interval between passes, and how many times
        // the last walk's cost the interval is at least.
        std::chrono::nanoseconds minimumPollInterval = std::chrono::milliseconds(200);
        std::chrono::nanoseconds maximumPollInterval = std::chrono::seconds(30);
        int pollCostFactor = 10;
    };

    // Starts watching `rootURL` (the library) and `additionalURLs` (its storage folders),
    // links resolved. Throws LibraryError::watchingFailed when the library root cannot be
    // followed at all (neither it nor its parent can be watched), and in polling mode the
    // error of the first snapshot.
    FileEventWatcher(std::filesystem::path rootURL,
                     std::vector<std::filesystem::path> additionalURLs,
                     FileEventSource::Failed failed, FileEventSource::Handler changed,
                     std::shared_ptr<storage::FileSystem> fileSystem, base::Clock& clock,
                     Options options);
    FileEventWatcher(std::filesystem::path rootURL,
                     std::vector<std::filesystem::path> additionalURLs,
                     FileEventSource::Failed failed, FileEventSource::Handler changed,
                     std::shared_ptr<storage::FileSystem> fileSystem, base::Clock& clock)
        : FileEventWatcher(std::move(rootURL), std::move(additionalURLs), std::move(failed),
                           std::move(changed), std::move(fileSystem), clock, Options{}) {}
    ~FileEventWatcher() override;
    FileEventWatcher(const FileEventWatcher&) = delete;
    FileEventWatcher& operator=(const FileEventWatcher&) = delete;

    // Ends watching and waits for a batch being handed over to return (unless called from
    // the handler itself): no batch reaches `changed` after it returns. Never call it while
    // holding something the handler waits for.
    void stop() override;

    // Whether the watcher polls (from the start or since the kernel refused a watch).
    bool isPolling() const;
    // The number of folders watched (0 when polling).
    std::size_t watchCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::optional<base::Task<void>> thread_;
};

// Starts a FileEventWatcher per call.
class SystemFileEventSource final : public FileEventSource {
public:
    explicit SystemFileEventSource(std::shared_ptr<storage::FileSystem> fileSystem,
                                   base::Clock& clock = base::ContinuousClock::shared(),
                                   FileEventWatcher::Options options = {})
        : fileSystem_(std::move(fileSystem)), clock_(clock), options_(options) {}

    std::unique_ptr<FileEventSubscription> start(const std::vector<std::filesystem::path>& roots,
                                                 Failed failed, Handler handler) override;

private:
    std::shared_ptr<storage::FileSystem> fileSystem_;
    base::Clock& clock_;
    FileEventWatcher::Options options_;
};

}  // namespace velto::core
