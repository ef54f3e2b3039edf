#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "VeltoCore/Index/FileEventSource.hpp"
#include "VeltoCore/Index/LibraryFileEvent.hpp"

namespace velto::core::indextest {

// Gathers what a watcher hands over, for a test thread to wait on.
class EventCollector {
public:
    FileEventSource::Handler handler() {
        return [this](std::vector<LibraryFileEvent> events) {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(events));
            changed_.notify_all();
        };
    }
    FileEventSource::Failed failed() {
        return [this](std::exception_ptr) {
            std::lock_guard lock(mutex_);
            ++failures_;
            changed_.notify_all();
        };
    }

    // Waits (at most `timeout`) until some event satisfies `match`.
    bool waitFor(const std::function<bool(const LibraryFileEvent&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& batch : batches_) {
                for (const LibraryFileEvent& event : batch) {
                    if (match(event)) return true;
                }
            }
            return false;
        });
    }
    bool waitForPath(const std::filesystem::path& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitFor([&](const LibraryFileEvent& e) { return e.url == path; }, timeout);
    }
    bool waitForFullScan(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitFor([](const LibraryFileEvent& e) { return e.requiresFullScan; }, timeout);
    }

    std::vector<LibraryFileEvent> events() const {
        std::lock_guard lock(mutex_);
        std::vector<LibraryFileEvent> all;
        for (const auto& batch : batches_)
            all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }
    std::size_t batchCount() const {
        std::lock_guard lock(mutex_);
        return batches_.size();
    }
    int failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        batches_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<LibraryFileEvent>> batches_;
    int failures_ = 0;
};

}  // namespace velto::core::indextest
