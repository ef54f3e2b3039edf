#pragma once

// Shared pieces of the storage tests: a recording sync recorder, environments and umask.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"

namespace velto::storage::test {

// Notes every request and answers as told (or throws what `fail` throws).
class RecordingSyncRecorder : public SyncRecorder {
public:
    explicit RecordingSyncRecorder(SyncAnswer answer = SyncAnswer::dedicated) : answer_(answer) {}

    SyncAnswer requested(const std::filesystem::path& url, const SyncRequest& request) override {
        {
            std::lock_guard lock(mutex_);
            requests_.emplace_back(url.string(), request);
        }
        if (fail) fail();
        return answer_;
    }

    std::vector<std::pair<std::string, SyncRequest>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The paths of the requests of one kind, in order.
    std::vector<std::string> paths(SyncRequest::Kind kind) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [path, request] : requests_) {
            if (request.kind == kind) out.push_back(path);
        }
        return out;
    }

    std::function<void()> fail;

private:
    SyncAnswer answer_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, SyncRequest>> requests_;
};

inline StorageEnvironment environmentWith(
    std::shared_ptr<FileSystem> fs,
    StorageEnvironment::SyncPolicy sync = StorageEnvironment::SyncPolicy::real()) {
    return StorageEnvironment::system(std::move(fs), std::move(sync));
}

// The real file system with real syncs.
inline StorageEnvironment realEnvironment() {
    return environmentWith(velto::test::realFileSystem());
}

inline StorageEnvironment recordingEnvironment(std::shared_ptr<RecordingSyncRecorder> recorder) {
    return environmentWith(velto::test::realFileSystem(),
                           StorageEnvironment::SyncPolicy::recordOnly(std::move(recorder)));
}

// Sets the process umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

inline mode_t permissionsOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> listNames(const std::filesystem::path& folder);

}  // namespace velto::storage::test
