#include <exception>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Index/LibraryIndexTasks.hpp"

namespace velto::core {

template <class Stream>
typename Stream::Subscription LibraryIndex::subscribe(
    std::unordered_map<base::Uuid, std::shared_ptr<Stream>>& map) {
    auto stream = std::make_shared<Stream>();
    const base::Uuid id = base::Uuid::randomNonSecret();
    auto subscription = stream->subscribe(base::BufferingPolicy::unbounded(),
                                          [weak = weak_from_this(), id](base::StreamTermination) {
                                              if (const auto self = weak.lock())
                                                  self->removeSubscriber(id);
                                          });
    bool retired = false;
    {
        std::lock_guard lock(mutex_);
        retired = retired_;
        if (!retired) map.emplace(id, stream);
    }
    // Nothing will ever be published to a retired index's subscriber.
    if (retired) stream->finish();
    return subscription;
}

LibraryIndex::TreeStream::Subscription LibraryIndex::updates() {
    return subscribe(subscribers_);
}

LibraryIndex::DeltaStream::Subscription LibraryIndex::deltas() {
    return subscribe(deltaSubscribers_);
}

LibraryIndex::ContentStream::Subscription LibraryIndex::contentUpdates() {
    return subscribe(contentSubscribers_);
}

void LibraryIndex::removeSubscriber(const base::Uuid& id) {
    std::shared_ptr<TreeStream> tree;
    std::shared_ptr<DeltaStream> delta;
    std::shared_ptr<ContentStream> content;
    {
        std::lock_guard lock(mutex_);
        if (auto found = subscribers_.extract(id)) tree = std::move(found.mapped());
        if (auto found = deltaSubscribers_.extract(id)) delta = std::move(found.mapped());
        if (auto found = contentSubscribers_.extract(id)) content = std::move(found.mapped());
    }
    // The streams end here, outside the lock.
}

std::unique_ptr<FileEventSubscription> LibraryIndex::detachWatchLocked() {
    watchID_.reset();
    if (debounce_) tasks_->cancel(*std::exchange(debounce_, std::nullopt));
    pendingEvents_.clear();
    return std::move(watcher_);
}

void LibraryIndex::stopWatching() {
    std::unique_ptr<FileEventSubscription> watcher;
    {
        std::lock_guard lock(mutex_);
        watcher = detachWatchLocked();
    }
    // Stopped outside the lock: stopping waits for a delivery in progress.
    if (watcher) watcher->stop();
}

void LibraryIndex::setWatchObserver(WatchObserver observer) {
    std::lock_guard lock(mutex_);
    observeWatch_ = std::move(observer);
}

void LibraryIndex::startWatching(const std::filesystem::path& rootURL) {
    stopWatching();
    const base::Uuid watchID = base::Uuid::randomNonSecret();
    WatchObserver observer;
    {
        std::lock_guard lock(mutex_);
        watchID_ = watchID;
        observer = observeWatch_;
    }
    std::vector<std::filesystem::path> roots{committing_ ? committing_->root().url() : rootURL};
    {
        std::lock_guard lock(mutex_);
        watchRoot_ = roots.front();
    }
    for (std::filesystem::path& folder : source_->storageDirectories())
        roots.push_back(std::move(folder));

    // Both run on the watcher's thread. They touch nothing of the index there: the work is
    // queued, in delivery order and with no task-local values, so that it never runs inside
    // whatever access the watcher's thread carries.
    const std::weak_ptr<LibraryIndex> weak = weak_from_this();
    const std::shared_ptr<base::SerialQueue> queue = handOff_;
    FileEventSource::Failed failed = [weak, queue](std::exception_ptr error) {
        queue->execute(base::TaskContext(), [weak, error] {
            if (const auto self = weak.lock()) self->setLastError(error);
        });
    };
    FileEventSource::Handler handler = [weak, queue, watchID,
                                        observer](std::vector<LibraryFileEvent> events) {
        if (observer) observer(WatchBoundary{WatchBoundary::Kind::callback, events, std::nullopt});
        queue->execute(base::TaskContext(), [weak, watchID, events = std::move(events)]() mutable {
            if (const auto self = weak.lock()) self->filesChanged(std::move(events), watchID);
        });
    };

    std::unique_ptr<FileEventSubscription> subscription;
    try {
        subscription = eventSource_->start(roots, std::move(failed), std::move(handler));
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (watchID_ == watchID) watchID_.reset();
        lastError_ = std::current_exception();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Not stopped or replaced meanwhile.
        if (watchID_ == watchID) {
            watcher_ = std::move(subscription);
            return;
        }
    }
    subscription->stop();
}

void LibraryIndex::filesChanged(std::vector<LibraryFileEvent> events, const base::Uuid& watchID) {
    std::lock_guard lock(mutex_);
    if (watchID_ != watchID) return;
    pendingEvents_.insert(pendingEvents_.end(), std::make_move_iterator(events.begin()),
                          std::make_move_iterator(events.end()));
    // Beyond this only a full scan is worth doing; the reference upkeep reads the request
    // the same way.
    if (pendingEvents_.size() > kMaximumPendingEvents) {
        pendingEvents_.clear();
        pendingEvents_.emplace_back(watchRoot_, true, true, true);
    }
    if (debounce_) return;
    // The window is fixed: it opens with the first event after a quiet spell and every event
    // of the next 0.2 s joins its batch, however many come.
    debounce_ = tasks_->start(
        [weak = weak_from_this(), clock = &eventClock_, watchID](std::stop_token token) {
            if (!clock->sleepFor(kEventWindow, token)) return;
            if (const auto self = weak.lock()) self->refreshAfterEvents(watchID);
        });
}

void LibraryIndex::refreshAfterEvents(const base::Uuid& watchID) {
    {
        std::lock_guard lock(mutex_);
        if (watchID_ != watchID) return;
        debounce_.reset();
        // Events arriving from now on open a new window. While a batch runs, these wait for
        // it: it takes them as soon as it ends.
        if (batchRunning_) {
            batchOwed_ = true;
            return;
        }
        batchRunning_ = true;
    }
    for (;;) {
        std::vector<LibraryFileEvent> batch;
        WatchObserver observer;
        {
            std::lock_guard lock(mutex_);
            batchOwed_ = false;
            // Stopped meanwhile, or its events already taken by the batch before.
            if (!watchID_ || pendingEvents_.empty()) {
                batchRunning_ = false;
                return;
            }
            batch.swap(pendingEvents_);
            observer = observeWatch_;
        }
        if (observer) observer(WatchBoundary{WatchBoundary::Kind::batch, batch, std::nullopt});
        try {
            processInBackground(batch);
        } catch (const base::CancellationError&) {
        } catch (...) {
            setLastError(std::current_exception());
        }
        std::lock_guard lock(mutex_);
        if (!batchOwed_) {
            batchRunning_ = false;
            return;
        }
    }
}

}  // namespace velto::core
