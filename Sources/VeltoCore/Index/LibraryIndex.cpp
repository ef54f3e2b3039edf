#include "VeltoCore/Index/LibraryIndex.hpp"

#include <fcntl.h>
#include <linux/openat2.h>

#include <algorithm>
#include <future>
#include <string_view>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Index/LibraryCache.hpp"
#include "VeltoCore/Index/LibraryChangePlan.hpp"
#include "VeltoCore/Index/LibraryIndexTasks.hpp"
#include "VeltoCore/Library/LibraryAccessProbe.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCore/Library/LibraryMoveError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

// The full scan that concurrent reloads share: the first one runs it, the others wait for
// its result.
struct LibraryIndex::ScanShare {
    std::shared_future<LibraryTree> result;
};

namespace {

// Whether `next` shows subscribers anything new; the time of the scan does not count.
bool differs(const std::optional<LibraryTree>& previous, const LibraryTree& next) {
    if (!previous) return true;
    return previous->rootURL() != next.rootURL() || previous->roots() != next.roots() ||
           previous->warnings() != next.warnings();
}

}  // namespace

std::shared_ptr<LibraryIndex> LibraryIndex::create(
    std::shared_ptr<LibrarySource> source, std::optional<std::filesystem::path> cacheURL,
    std::shared_ptr<LibraryGate> gate, std::shared_ptr<LibraryCommitting> committing, int scanDepth,
    base::Clock& eventClock, std::shared_ptr<FileEventSource> eventSource,
    std::shared_ptr<const OwnWriteChecking> ownWrites, bool cacheWritesEnabled,
    std::shared_ptr<storage::FileSystem> fileSystem, base::Clock* cacheClock) {
    return std::make_shared<LibraryIndex>(Key{}, std::move(source), std::move(cacheURL),
                                          std::move(gate), std::move(committing), scanDepth,
                                          eventClock, std::move(eventSource), std::move(ownWrites),
                                          cacheWritesEnabled, std::move(fileSystem), cacheClock);
}

LibraryIndex::LibraryIndex(Key, std::shared_ptr<LibrarySource> source,
                           std::optional<std::filesystem::path> cacheURL,
                           std::shared_ptr<LibraryGate> gate,
                           std::shared_ptr<LibraryCommitting> committing, int scanDepth,
                           base::Clock& eventClock, std::shared_ptr<FileEventSource> eventSource,
                           std::shared_ptr<const OwnWriteChecking> ownWrites,
                           bool cacheWritesEnabled, std::shared_ptr<storage::FileSystem> fileSystem,
                           base::Clock* cacheClock)
    : committing_(std::move(committing)),
      scanDepth_(scanDepth),
      gate_(std::move(gate)),
      source_(std::move(source)),
      cacheURL_(std::move(cacheURL)),
      eventClock_(eventClock),
      cacheClock_(cacheClock != nullptr ? *cacheClock : base::ContinuousClock::shared()),
      ownWrites_(std::move(ownWrites)),
      eventSource_(std::move(eventSource)),
      fileSystem_(std::move(fileSystem)),
      handOff_(std::make_shared<base::SerialQueue>("library index events")),
      tasks_(std::make_shared<LibraryIndexTasks>()),
      cacheWritesEnabled_(cacheWritesEnabled) {}

LibraryIndex::~LibraryIndex() {
    std::unique_ptr<FileEventSubscription> watcher;
    std::unordered_map<base::Uuid, std::shared_ptr<TreeStream>> trees;
    std::unordered_map<base::Uuid, std::shared_ptr<DeltaStream>> deltas;
    std::unordered_map<base::Uuid, std::shared_ptr<ContentStream>> contents;
    {
        std::lock_guard lock(mutex_);
        watcher = detachWatchLocked();
        trees.swap(subscribers_);
        deltas.swap(deltaSubscribers_);
        contents.swap(contentSubscribers_);
    }
    if (watcher) watcher->stop();
    for (auto& [id, stream] : trees)
        stream->finish();
    for (auto& [id, stream] : deltas)
        stream->finish();
    for (auto& [id, stream] : contents)
        stream->finish();
    tasks_->shutdown();
}

std::optional<LibraryTree> LibraryIndex::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::exception_ptr LibraryIndex::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

int LibraryIndex::fullScanCount() const {
    std::lock_guard lock(mutex_);
    return fullScanCount_;
}

int LibraryIndex::subtreeScanCount() const {
    std::lock_guard lock(mutex_);
    return subtreeScanCount_;
}

int LibraryIndex::cacheWriteCount() const {
    std::lock_guard lock(mutex_);
    return cacheWriteCount_;
}

bool LibraryIndex::isRetired() const {
    std::lock_guard lock(mutex_);
    return retired_;
}

void LibraryIndex::setLastError(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(error);
}

std::optional<LibraryTree> LibraryIndex::cachedTree() {
    if (gate_->snapshot().accessFailure()) return std::nullopt;
    if (auto present = current()) return present;
    Busy busy(*this);
    // Another task may have published while this one waited for the flag.
    if (auto present = current()) return present;
    if (!cacheURL_) return std::nullopt;
    std::optional<LibraryTree> cached;
    try {
        cached = LibraryCache::read(*fileSystem_, *cacheURL_);
    } catch (...) {
        setLastError(std::current_exception());
        return std::nullopt;
    }
    if (!cached || !cacheMatchesSource(*cached)) return std::nullopt;
    if (gate_->snapshot().accessFailure()) return std::nullopt;
    std::lock_guard lock(mutex_);
    current_ = cached;
    return cached;
}

bool LibraryIndex::cacheMatchesSource(const LibraryTree& tree) const {
    const auto isTrue = [](const JSONMap& extra, std::string_view key) {
        const auto found = extra.find(std::string(key));
        if (found == extra.end()) return false;
        const bool* value = found->second.node().ifBoolean();
        return value != nullptr && *value;
    };
    const auto isText = [](const JSONMap& extra, std::string_view key, std::string_view text) {
        const auto found = extra.find(std::string(key));
        if (found == extra.end()) return false;
        const std::string* value = found->second.node().ifString();
        return value != nullptr && *value == text;
    };
    // Lexically, with no "." or ".." left to lead outward.
    const std::filesystem::path root = tree.rootURL().lexically_normal();
    const auto inside = [&root](const std::filesystem::path& url) {
        if (!url.is_absolute()) return false;
        const std::filesystem::path relative = url.lexically_normal().lexically_relative(root);
        if (relative.empty()) return false;
        if (relative == ".") return true;
        return std::ranges::none_of(relative, [](const std::filesystem::path& part) {
            return part == ".." || part == ".";
        });
    };
    // Nor may a path below the root pass a symbolic link: one inside the library can lead
    // anywhere. A path that no longer exists is for the scan to settle.
    const std::filesystem::path folder = committing_ ? committing_->root().url() : root;
    const int opened =
        fileSystem_->openat(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    const storage::UniqueFd rootFd(*fileSystem_, opened);
    const auto unlinked = [&](const std::filesystem::path& url) {
        if (opened < 0) return true;
        const std::filesystem::path relative = url.lexically_normal().lexically_relative(root);
        if (relative == ".") return true;
        const int fd = fileSystem_->openat2(opened, relative.c_str(), O_PATH | O_CLOEXEC, 0,
                                            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        if (fd >= 0) fileSystem_->close(fd);
        return fd != -ELOOP && fd != -EXDEV;
    };
    for (const Bubble& bubble : tree.allBubbles()) {
        const JSONMap& extra = bubble.meta().extra;
        if (isTrue(extra, "systemRoot")) return false;
        if (isTrue(extra, "builtin") && isText(extra, "role", "history")) return false;
        // A cache is a file anybody with access to the store can edit: a Bubble it places
        // outside the library would be shown, run and written to as if it were inside.
        if (!inside(bubble.url()) || !unlinked(bubble.url())) return false;
        if (bubble.skillURL() && (!inside(*bubble.skillURL()) || !unlinked(*bubble.skillURL()))) {
            return false;
        }
        if (bubble.runScriptURL() &&
            (!inside(*bubble.runScriptURL()) || !unlinked(*bubble.runScriptURL()))) {
            return false;
        }
    }
    if (!committing_) return true;
    const std::string cachedRoot = storage::PathAlias::fold(root.string());
    return base::canonicallyEqual(committing_->root().path().string(), cachedRoot);
}

LibraryTree LibraryIndex::load() {
    if (const auto failure = gate_->snapshot().accessFailure()) throw *failure;
    if (auto present = current()) return *present;
    std::optional<LibraryTree> cached = cachedTree();
    if (!cached) return gate_->withEntry("reload", [this] { return reloadBody(); });
    // The cached tree answers now; a scan checks it in the background and publishes. The
    // check starts outside the caller's lease and access: it is admitted on its own.
    tasks_->start([weak = weak_from_this()](std::stop_token) {
        const auto self = weak.lock();
        if (!self) return;
        try {
            self->validateInBackground();
        } catch (const base::CancellationError&) {
        } catch (...) {
            self->setLastError(std::current_exception());
        }
    });
    return *cached;
}

LibraryTree LibraryIndex::reload() {
    return gate_->withEntry("reload", [this] { return reloadBody(); });
}

LibraryTree LibraryIndex::reloadBody() {
    std::shared_ptr<ScanShare> share;
    std::promise<LibraryTree> promise;
    bool starting = false;
    {
        std::lock_guard lock(mutex_);
        if (retired_) throw LibraryMoveError::recoveryRequired();
        if (scan_) {
            share = scan_;
        } else {
            share = std::make_shared<ScanShare>();
            share->result = promise.get_future().share();
            scan_ = share;
            starting = true;
        }
    }
    // A joining reload gets the same tree or the same error, and records nothing.
    if (!starting) return share->result.get();

    const auto finished = [&] {
        std::lock_guard lock(mutex_);
        if (scan_ == share) scan_.reset();
    };
    // Its own task, carrying the caller's task-local values, so that the committer's gate
    // entries join the lease this reload runs in.
    base::Task<LibraryTree> task([self = shared_from_this()] { return self->scanFullTree(); });
    try {
        LibraryTree tree = task.get();
        finished();
        promise.set_value(tree);
        return tree;
    } catch (const base::CancellationError&) {
        finished();
        promise.set_exception(std::current_exception());
        throw base::CancellationError();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        finished();
        promise.set_exception(error);
        recordFailure(error);
        throw;
    }
}

LibraryTree LibraryIndex::scanFullTree() {
    Busy busy(*this);
    bool prune = false;
    {
        std::lock_guard lock(mutex_);
        prune = cacheWritesEnabled_ && cacheURL_ && !cachePrepared_;
    }
    if (prune) {
        try {
            LibraryCache::removeObsolete(*fileSystem_, *cacheURL_);
            std::lock_guard lock(mutex_);
            cachePrepared_ = true;
        } catch (...) {
            // Tried again by the next full scan; this one goes on.
            setLastError(std::current_exception());
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (retired_) throw LibraryMoveError::recoveryRequired();
        ++fullScanCount_;
    }
    LibraryTree tree = committing_ ? committing_->scan(scanDepth_) : source_->readTree();
    publish(tree, true);
    // While the gate holds an access failure the publish changed nothing: answer with the
    // tree that is still current, if any.
    return current().value_or(std::move(tree));
}

void LibraryIndex::process(const std::vector<LibraryFileEvent>& events) {
    gate_->withEntry("process", [&] { processBody(events); });
}

void LibraryIndex::processBody(const std::vector<LibraryFileEvent>& events) {
    load();
    Busy busy(*this);
    std::optional<LibraryTree> tree;
    {
        std::lock_guard lock(mutex_);
        if (retired_ || !current_) return;
        tree = current_;
    }
    const LibraryChangePlan plan(events, *tree, source_->storageDirectories(), *ownWrites_);
    const bool structural = !plan.subtrees.empty() || !plan.metadata.empty() || plan.rootChanged;
    std::optional<LibraryTree> rescanned;
    try {
        if (plan.fullScan || (structural && !committing_)) {
            {
                std::lock_guard lock(mutex_);
                ++fullScanCount_;
            }
            rescanned = committing_ ? committing_->scan(scanDepth_) : source_->readTree();
        } else if (structural) {
            {
                std::lock_guard lock(mutex_);
                ++subtreeScanCount_;
            }
            LibraryRefreshRequest request;
            request.subtrees = plan.subtrees;
            request.metadata = plan.metadata;
            request.rootChanged = plan.rootChanged;
            request.orphanRemoved = true;
            rescanned = committing_->refresh(*tree, request);
        }
    } catch (const base::CancellationError&) {
        throw base::CancellationError();
    } catch (...) {
        recordFailure(std::current_exception());
        throw;
    }
    if (rescanned) publish(*rescanned, false);
    publishContent(plan.contentChanged);
    // The committer sees every batch whole, own writes included.
    if (committing_) committing_->fileEvents(events);
}

void LibraryIndex::editErased(LibraryCommitting& store, const LibraryCommitting::CommitBody& body) {
    gate_->withEntry("edit", [&] {
        load();
        Busy busy(*this);
        if (base::TaskBase::isCancelled()) throw base::CancellationError();
        std::optional<LibraryTree> tree;
        {
            std::lock_guard lock(mutex_);
            if (retired_) throw LibraryMoveError::recoveryRequired();
            tree = current_;
        }
        // `load()` returned, yet an access failure refused its publish.
        if (!tree) throw LibraryError::rootNotFound("/");
        std::optional<LibraryCommitting::Committed> committed;
        try {
            committed = store.commit(*tree, body);
        } catch (const LibrarySessionError& error) {
            if (error.kind() != LibrarySessionError::Kind::libraryChanged) throw;
            {
                std::lock_guard lock(mutex_);
                ++fullScanCount_;
            }
            // The caller learns that its basis is gone; subscribers get the library as it
            // is now, even when the scan finds it unchanged.
            publish(store.scan(scanDepth_), true);
            throw;
        }
        publish(committed->tree, false);
        publishContent(committed->changed);
    });
}

void LibraryIndex::publish(const LibraryTree& tree, bool notifyUnchanged) {
    if (gate_->snapshot().accessFailure()) return;
    WatchObserver observer;
    {
        std::lock_guard lock(mutex_);
        const bool changed = differs(current_, tree);
        std::optional<LibraryTree> previous = std::exchange(current_, tree);
        lastError_ = nullptr;
        if (changed) {
            if (!deltaSubscribers_.empty()) {
                const LibraryDelta delta(previous, tree);
                for (auto& [id, stream] : deltaSubscribers_)
                    stream->yield(delta);
            }
            scheduleCache();
        } else {
            if (cacheDirty_ && !cacheTask_) scheduleCache();
            if (!notifyUnchanged) return;
        }
        // Yielded under the lock, so that subscribers see trees in the order they became
        // current; the streams never block.
        for (auto& [id, stream] : subscribers_)
            stream->yield(tree);
        observer = observeWatch_;
    }
    if (observer) observer(WatchBoundary{WatchBoundary::Kind::publish, {}, tree});
}

void LibraryIndex::publishContent(const std::unordered_set<BubbleID>& changed) {
    if (changed.empty()) return;
    std::vector<BubbleID> sorted(changed.begin(), changed.end());
    std::ranges::sort(sorted, {}, &BubbleID::rawValue);
    std::lock_guard lock(mutex_);
    for (auto& [id, stream] : contentSubscribers_)
        stream->yield(sorted);
}

void LibraryIndex::acquire() {
    busy_.lock();
}

void LibraryIndex::release() {
    busy_.unlock();
}

bool LibraryIndex::isBusy() const {
    return busy_.isLocked();
}

std::size_t LibraryIndex::busyWaiterCount() const {
    return busy_.waitingCount();
}

void LibraryIndex::retire() {
    std::unique_ptr<FileEventSubscription> watcher;
    std::unordered_map<base::Uuid, std::shared_ptr<TreeStream>> trees;
    std::unordered_map<base::Uuid, std::shared_ptr<DeltaStream>> deltas;
    std::unordered_map<base::Uuid, std::shared_ptr<ContentStream>> contents;
    {
        std::lock_guard lock(mutex_);
        retired_ = true;
        watcher = detachWatchLocked();
        if (cacheTask_) tasks_->cancel(*std::exchange(cacheTask_, std::nullopt));
        cacheDirty_ = false;
        trees.swap(subscribers_);
        deltas.swap(deltaSubscribers_);
        contents.swap(contentSubscribers_);
    }
    if (watcher) watcher->stop();
    // Finished after unlocking: a stream's end calls back into the index.
    for (auto& [id, stream] : trees)
        stream->finish();
    for (auto& [id, stream] : deltas)
        stream->finish();
    for (auto& [id, stream] : contents)
        stream->finish();
}

void LibraryIndex::recordFailure(std::exception_ptr error) {
    setLastError(error);
    if (!committing_) return;
    if (const auto failure = probeLibraryAccess(*fileSystem_, committing_->root().url())) {
        invalidate(*failure);
    }
}

void LibraryIndex::invalidate(const LibraryAccessFailure& failure) {
    std::unique_ptr<FileEventSubscription> watcher;
    {
        std::lock_guard lock(mutex_);
        lastError_ = std::make_exception_ptr(failure);
        current_.reset();
        watcher = detachWatchLocked();
        if (cacheTask_) tasks_->cancel(*std::exchange(cacheTask_, std::nullopt));
        cacheDirty_ = false;
    }
    if (watcher) watcher->stop();
    gate_->denyAccess(failure);
}

void LibraryIndex::scheduleCache() {
    if (retired_ || !cacheURL_) return;
    cacheDirty_ = true;
    if (!cacheWritesEnabled_) return;
    // Each publication restarts the delay: a burst leads to one write after its last tree.
    if (cacheTask_) tasks_->cancel(*cacheTask_);
    cacheTask_ =
        tasks_->start([weak = weak_from_this(), clock = &cacheClock_](std::stop_token token) {
            if (!clock->sleepFor(kCacheDelay, token)) return;
            const auto self = weak.lock();
            if (!self) return;
            try {
                self->cacheInBackground();
            } catch (const base::CancellationError&) {
            } catch (...) {
                self->setLastError(std::current_exception());
            }
        });
}

void LibraryIndex::setCacheWritesEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    if (cacheWritesEnabled_ == enabled) return;
    cacheWritesEnabled_ = enabled;
    if (enabled && cacheDirty_) scheduleCache();
}

void LibraryIndex::flushCache() {
    gate_->withEntry("flushCache", [this] { flushCacheIfOwed(); });
}

void LibraryIndex::flushCacheIfOwed() {
    Busy busy(*this);
    std::optional<LibraryTree> tree;
    {
        std::lock_guard lock(mutex_);
        if (!cacheWritesEnabled_ || retired_ || !cacheDirty_ || !cacheURL_ || !current_) return;
        tree = current_;
    }
    try {
        LibraryCache::write(fileSystem_, *tree, *cacheURL_);
    } catch (...) {
        setLastError(std::current_exception());
        throw;
    }
    std::lock_guard lock(mutex_);
    ++cacheWriteCount_;
    // A tree published while this one was written stays owed.
    if (current_ && !differs(current_, *tree)) cacheDirty_ = false;
}

template <class Work>
void LibraryIndex::runAdmitted(std::string_view leaseLabel, std::string_view entryLabel,
                               Work&& work) {
    OwnedLease lease = gate_->waitAdmit(leaseLabel);
    // Ended on every path, after the binding below is undone.
    const detail::EntryEnd end(lease);
    LibraryLease::withCurrent(lease.handle(), [&] {
        // Retirement while the lease waited is honoured.
        if (isRetired()) return;
        gate_->withEntry(entryLabel, work);
    });
}

void LibraryIndex::validateInBackground() {
    runAdmitted("后台库校验", "reload", [this] { reloadBody(); });
}

void LibraryIndex::processInBackground(const std::vector<LibraryFileEvent>& events) {
    runAdmitted("库文件变化", "process", [&] { processBody(events); });
}

void LibraryIndex::cacheInBackground() {
    runAdmitted("保存库索引", "flushCache", [this] { flushCacheIfOwed(); });
}

}  // namespace velto::core
