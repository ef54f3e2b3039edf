#pragma once

// The index of one library: it keeps the library's tree current and hands it, its
// differences and the Bubbles whose files changed to everybody who follows the library.
//
// The index never reads the disk itself: full scans and partial refreshes go to its
// committer (the store that owns the library) or, without one, to its library source.
// Trees come from `load()` and `reload()`, from batches of file events (`process`, and the
// watcher's batches after a fixed 0.2 s window on the event clock), and from callers that
// made a change themselves and `publish` the tree they obtained.
//
// Concurrency. The index is an actor: one mutex guards its state and is held only for
// moments, never across a scan, a gate admission, a committer call, a callback or a wait.
// Multi-step work (a full scan, processing a batch, and outside callers such as the fix-up
// worker or a library move) is serialised by the busy flag: first come, first served,
// handed straight to the oldest waiter, not re-entrant (a holder that calls an operation
// taking it waits for itself for ever). Hold it with `Busy`, which releases it on every
// path. Every other operation (reading `current`, publishing, subscribing, retiring) stays
// answerable while the flag is held, so a holder may wait for work that needs the index.
// Concurrent `reload()`s share one scan. Work the index starts by itself (the validation
// after a cached load, the event window, the watcher's hand-off) begins with no task-local
// values, so it never runs inside the lease or exclusive access of whoever caused it; it
// holds the index weakly and does nothing once the index is gone, and a batch is accepted
// only while the watch that produced it is still the current one.
//
// Background work is admitted through the library gate on its own lease ("后台库校验",
// "库文件变化", "保存库索引"), so it waits while a library move or a pause holds the gate
// shut. When reading fails and the library folder turns out to be inaccessible, the index
// drops its tree, stops watching and makes the gate refuse every later access with the
// reason. After `retire()` its streams are finished and scans fail with
// `LibraryMoveError::recoveryRequired`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VeltoBase/Concurrency/AsyncStream.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/FifoMutex.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Index/FileEventSource.hpp"
#include "VeltoCore/Index/LibraryCommitting.hpp"
#include "VeltoCore/Index/LibraryDelta.hpp"
#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Index/OwnWriteChecking.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibrarySource.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::base {
class SerialQueue;
}
namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class EditorWorkspace;
class LibraryGate;
class LibraryIndexTasks;

class LibraryIndex : public std::enable_shared_from_this<LibraryIndex> {
    struct Key {
        explicit Key() = default;
    };

public:
    // What the observer hook is told: the events of each delivery from the watcher, each
    // batch handed to processing, each tree yielded to tree subscribers.
    struct WatchBoundary {
        enum class Kind { callback, batch, publish };
        Kind kind;
        std::vector<LibraryFileEvent> events;
        std::optional<LibraryTree> tree;
    };
    using WatchObserver = std::function<void(const WatchBoundary&)>;

    using TreeStream = base::AsyncStream<LibraryTree>;
    using DeltaStream = base::AsyncStream<LibraryDelta>;
    using ContentStream = base::AsyncStream<std::vector<BubbleID>>;

    // The fixed window in which file events are gathered into one batch.
    static constexpr base::Clock::Duration kEventWindow = std::chrono::milliseconds(200);
    // Past this many events waiting for their batch, only a full scan is worth doing: they
    // are replaced by one request for it, so that a burst costs bounded memory.
    static constexpr std::size_t kMaximumPendingEvents = 16384;

    // The quiet time after the last publication of a burst before the cache file is written.
    static constexpr base::Clock::Duration kCacheDelay = std::chrono::seconds(1);

    // Starts nothing. `committing` may be null (the source is read directly); `eventClock`
    // must outlive the index; `fileSystem` is what the access probe lists the folder with and
    // the cache is read and written through. `cacheClock` times the cache write (the
    // continuous clock when null) and must outlive the index.
    static std::shared_ptr<LibraryIndex> create(
        std::shared_ptr<LibrarySource> source, std::optional<std::filesystem::path> cacheURL,
        std::shared_ptr<LibraryGate> gate, std::shared_ptr<LibraryCommitting> committing,
        int scanDepth, base::Clock& eventClock, std::shared_ptr<FileEventSource> eventSource,
        std::shared_ptr<const OwnWriteChecking> ownWrites, bool cacheWritesEnabled,
        std::shared_ptr<storage::FileSystem> fileSystem, base::Clock* cacheClock = nullptr);

    LibraryIndex(Key, std::shared_ptr<LibrarySource> source,
                 std::optional<std::filesystem::path> cacheURL, std::shared_ptr<LibraryGate> gate,
                 std::shared_ptr<LibraryCommitting> committing, int scanDepth,
                 base::Clock& eventClock, std::shared_ptr<FileEventSource> eventSource,
                 std::shared_ptr<const OwnWriteChecking> ownWrites, bool cacheWritesEnabled,
                 std::shared_ptr<storage::FileSystem> fileSystem,
                 base::Clock* cacheClock = nullptr);
    LibraryIndex(const LibraryIndex&) = delete;
    LibraryIndex& operator=(const LibraryIndex&) = delete;
    // Stops watching, cancels the index's own background work and finishes every stream.
    ~LibraryIndex();

    // The published tree.
    std::optional<LibraryTree> current() const;
    // The last failure the index recorded (background work included); null when none.
    std::exception_ptr lastError() const;
    int fullScanCount() const;
    int subtreeScanCount() const;
    int cacheWriteCount() const;

    // The current tree, else a still valid cached tree, else nothing. Never throws.
    std::optional<LibraryTree> cachedTree();
    // The current or cached tree at once (a cached one is then checked by a background scan
    // that publishes), else a full scan. Throws the gate's access failure, or what
    // `reload()` throws.
    LibraryTree load();
    // A fresh full scan, published; joins a scan already running. Inside the gate entry
    // "reload". Throws LibraryMoveError::recoveryRequired once retired, CancellationError,
    // the scan's error, or the gate's refusal.
    LibraryTree reload();
    // Classifies `events` against the current tree and rescans what the plan asks for,
    // inside the gate entry "process". Does nothing once retired.
    void process(const std::vector<LibraryFileEvent>& events);
    // Commits a change composed by `body` against the current tree through `store` (not
    // through the index's own committer), inside the gate entry "edit" and under the busy
    // flag; publishes the tree after the change, announces the Bubbles it changed and
    // answers the body's value. Throws what `load()` throws, CancellationError when the
    // calling task is cancelled before the commit (nothing is committed),
    // LibraryMoveError::recoveryRequired once retired, LibraryError::rootNotFound of "/"
    // when no tree is published, and the commit's errors. When the store reports that the
    // library changed under the edit, a full rescan through `store` is published (even
    // unchanged) and LibrarySessionError::libraryChanged is thrown; a failing rescan throws
    // its own error instead.
    template <class Body>
    auto edit(LibraryCommitting& store, Body&& body)
        -> std::invoke_result_t<Body&, EditorWorkspace&>;

    // Makes `tree` current. A tree that differs from the current one in root, Bubbles or
    // warnings is yielded with its difference; an unchanged one only when `notifyUnchanged`.
    // Nothing at all while the gate holds an access failure.
    void publish(const LibraryTree& tree, bool notifyUnchanged);
    // Yields the identifiers, in ascending order, to the content subscribers (not an empty set).
    void publishContent(const std::unordered_set<BubbleID>& changed);

    // The busy flag. Every `acquire()` is matched by exactly one `release()`; prefer `Busy`.
    void acquire();
    void release();
    // Whether the cache file may be written and pruned. Turning writes back on schedules
    // the write of a tree that was published meanwhile.
    void setCacheWritesEnabled(bool enabled);
    // Writes the current tree to the cache file now when the file is behind it, inside the
    // gate entry "flushCache" (switching libraries, quitting). Throws the gate's refusal or
    // LibraryError::unwritable; a write already scheduled then finds nothing owed.
    void flushCache();

    // Holds the busy flag for a scope and releases it on every exit.
    class Busy {
    public:
        explicit Busy(LibraryIndex& index) : index_(&index) { index_->acquire(); }
        ~Busy() { release(); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        // Gives the flag back before the scope ends.
        void release() {
            if (index_ != nullptr) std::exchange(index_, nullptr)->release();
        }

    private:
        LibraryIndex* index_;
    };
    // Whether the flag is taken, and how many wait for it (for diagnostics and tests).
    bool isBusy() const;
    std::size_t busyWaiterCount() const;

    // Out of service for good: streams finished, watching stopped, later scans refused.
    void retire();
    // The library folder is inaccessible: drops the tree, stops watching and makes the gate
    // refuse every later access with `failure`. Streams stay open.
    void invalidate(const LibraryAccessFailure& failure);

    // Streams of every later published tree, difference, and list of Bubbles whose files
    // changed. Unbounded: publishing never waits for a subscriber.
    TreeStream::Subscription updates();
    DeltaStream::Subscription deltas();
    ContentStream::Subscription contentUpdates();

    // Follows the library root (the committer's, when there is one) and the source's storage
    // folders. Never throws: a failure to start is left in `lastError`.
    void startWatching(const std::filesystem::path& rootURL);
    // Stops the watcher and drops the events of the open window.
    void stopWatching();
    // The watcher's entry: events of the watch `watchID`, dropped unless it is the current one.
    void filesChanged(std::vector<LibraryFileEvent> events, const base::Uuid& watchID);
    // The hook is told about watch boundaries; nothing in the application sets it.
    void setWatchObserver(WatchObserver observer);

    // Background work, each admitted through the gate on a lease of its own and run as the
    // ordinary operation inside it: the validation scan, a batch of events, the cache write.
    void validateInBackground();
    void processInBackground(const std::vector<LibraryFileEvent>& events);
    void cacheInBackground();

private:
    struct ScanShare;

    LibraryTree reloadBody();
    LibraryTree scanFullTree();
    void processBody(const std::vector<LibraryFileEvent>& events);
    // `edit` with the body's result left to the caller.
    void editErased(LibraryCommitting& store, const LibraryCommitting::CommitBody& body);
    void recordFailure(std::exception_ptr error);
    void setLastError(std::exception_ptr error);
    void refreshAfterEvents(const base::Uuid& watchID);
    void removeSubscriber(const base::Uuid& id);
    // Marks the cache behind and (re)starts the delayed write. Called with `mutex_` held.
    void scheduleCache();
    // Writes the current tree when a write is owed, under the busy flag.
    void flushCacheIfOwed();
    // Whether a cached tree may stand for the library until the scan has checked it.
    bool cacheMatchesSource(const LibraryTree& tree) const;
    // Clears the watch state under `mutex_`; returns the watcher for the caller to stop
    // after unlocking.
    std::unique_ptr<FileEventSubscription> detachWatchLocked();
    bool isRetired() const;
    template <class Work>
    void runAdmitted(std::string_view leaseLabel, std::string_view entryLabel, Work&& work);
    template <class Stream>
    typename Stream::Subscription subscribe(
        std::unordered_map<base::Uuid, std::shared_ptr<Stream>>& map);

    // Fixed.
    const std::shared_ptr<LibraryCommitting> committing_;
    const int scanDepth_;
    const std::shared_ptr<LibraryGate> gate_;
    const std::shared_ptr<LibrarySource> source_;
    const std::optional<std::filesystem::path> cacheURL_;
    base::Clock& eventClock_;
    base::Clock& cacheClock_;
    const std::shared_ptr<const OwnWriteChecking> ownWrites_;
    const std::shared_ptr<FileEventSource> eventSource_;
    const std::shared_ptr<storage::FileSystem> fileSystem_;
    // Hands watcher deliveries to the index in order, off the watcher's thread.
    const std::shared_ptr<base::SerialQueue> handOff_;
    const std::shared_ptr<LibraryIndexTasks> tasks_;

    base::FifoMutex busy_;

    mutable std::mutex mutex_;
    std::unordered_map<base::Uuid, std::shared_ptr<TreeStream>> subscribers_;
    std::unordered_map<base::Uuid, std::shared_ptr<DeltaStream>> deltaSubscribers_;
    std::unordered_map<base::Uuid, std::shared_ptr<ContentStream>> contentSubscribers_;
    std::shared_ptr<ScanShare> scan_;
    std::unique_ptr<FileEventSubscription> watcher_;
    std::optional<base::Uuid> watchID_;
    std::filesystem::path watchRoot_;
    // A batch is being processed; a window that closes meanwhile leaves its events for the
    // running batch to take next (`batchOwed_`), so batches never queue up behind a rescan.
    bool batchRunning_ = false;
    bool batchOwed_ = false;
    WatchObserver observeWatch_;
    std::optional<std::uint64_t> debounce_;
    std::vector<LibraryFileEvent> pendingEvents_;
    std::optional<std::uint64_t> cacheTask_;
    bool cacheDirty_ = false;
    bool cacheWritesEnabled_;
    bool cachePrepared_ = false;
    bool retired_ = false;
    std::optional<LibraryTree> current_;
    std::exception_ptr lastError_;
    int fullScanCount_ = 0;
    int subtreeScanCount_ = 0;
    int cacheWriteCount_ = 0;
};

template <class Body>
auto LibraryIndex::edit(LibraryCommitting& store, Body&& body)
    -> std::invoke_result_t<Body&, EditorWorkspace&> {
    using Value = std::invoke_result_t<Body&, EditorWorkspace&>;
    if constexpr (std::is_void_v<Value>) {
        editErased(store, [&body](EditorWorkspace& workspace) { std::invoke(body, workspace); });
    } else {
        std::optional<Value> value;
        editErased(store, [&](EditorWorkspace& workspace) {
            value.emplace(std::invoke(body, workspace));
        });
        // A store that reports success must have run the body.
        if (!value) throw std::logic_error("the committing store did not run the edit's body");
        return std::move(*value);
    }
}

}  // namespace velto::core
