#pragma once

// Advisory whole-file locks on small lock files, for writers and readers that share a
// folder.
//
// Locks never wait: a lock held elsewhere is reported at once as
// StorageError::lockBusy and the caller decides what to do. Every acquisition opens
// its own file description, so two locks on one file conflict even inside one process
// (flock locks belong to the open file description, not to the process).
//
// A lock is a reference object: it is created held, released by `release()` or when
// its last reference goes away, and never re-acquired. The lock file stays on disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "VeltoStorage/Files/Durability.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/SyncOperations.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::storage {

// The two calls a lock makes on its descriptor; both return 0 or the negated errno, as the
// file system does.
struct LockOperations {
    std::function<int(int fd, int operation)> lock;
    std::function<int(int fd)> close;

    // The calls of the given file system.
    static LockOperations over(std::shared_ptr<FileSystem> fileSystem);
};

// The open lock file of one lock object. Its mutex serialises `isHeld`, `release` and
// every use of the descriptor, so a flush never runs on a descriptor that a concurrent
// release is closing, and a released number (which the system may hand to another
// file) is never touched again.
class LockDescriptor {
public:
    // Takes ownership of `number` (held) and of `folder`, the descriptor of the folder
    // holding the lock file (or -1), which device flushes sync.
    LockDescriptor(std::int32_t number, std::filesystem::path url, LockOperations operations,
                   int folder = -1);
    // Unlocks and closes when still held, ignoring both results.
    ~LockDescriptor();
    LockDescriptor(const LockDescriptor&) = delete;
    LockDescriptor& operator=(const LockDescriptor&) = delete;

    std::int32_t number() const { return number_; }
    const std::filesystem::path& url() const { return url_; }
    bool isHeld() const;
    // Unlocks and closes once; later calls do nothing.
    void release();

    // Runs `body(number, folder)` under the mutex while the lock is held and answers
    // true; answers false without running it once the lock was released.
    bool whileHeld(const std::function<void(int number, int folder)>& body) const;

private:
    void releaseLocked();

    const std::int32_t number_;
    const std::filesystem::path url_;
    mutable std::mutex mutex_;
    bool held_ = true;
    const LockOperations operations_;
    const int folder_;
};

class ExclusiveLock {
public:
    // Takes an exclusive lock on the file at `url`, creating it (mode 0600) when missing,
    // through `fileSystem`. Fails with StorageError::symbolicLink (a link on the path or as
    // the lock file), ::lockBusy (held elsewhere) or ::io.
    static std::shared_ptr<ExclusiveLock> acquire(const std::filesystem::path& url,
                                                  std::shared_ptr<FileSystem> fileSystem);

    ExclusiveLock(std::unique_ptr<LockDescriptor> descriptor, SyncOperations sync,
                  std::shared_ptr<FileSystem> fileSystem);
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    bool isHeld() const { return descriptor_->isHeld(); }
    void release() { descriptor_->release(); }
    const std::filesystem::path& url() const { return descriptor_->url(); }
    // The file system the lock was taken through; the writer's other locks use it too.
    const std::shared_ptr<FileSystem>& fileSystem() const { return fileSystem_; }

    // Flushes the storage that holds the lock file: the folder holding the lock file is
    // synced at `durability` (nothing for `visible`), so that what was written in that
    // folder reaches the device. Always a real sync, whatever policy a caller runs
    // under. Fails with StorageError::unconfirmed naming the lock file (EBADF once the
    // lock was released).
    WriteReceipt::Synced flushDevice(Durability durability) const;

private:
    std::unique_ptr<LockDescriptor> descriptor_;
    SyncOperations sync_;
    std::shared_ptr<FileSystem> fileSystem_;
};

class SharedLock {
public:
    // Takes a shared lock on an existing lock file through `fileSystem`; nothing (null) when
    // the file does not exist, in which case no file is made. Fails with
    // StorageError::symbolicLink, ::lockBusy (held exclusively elsewhere) or ::io.
    static std::shared_ptr<SharedLock> acquire(const std::filesystem::path& url,
                                               std::shared_ptr<FileSystem> fileSystem);

    explicit SharedLock(std::unique_ptr<LockDescriptor> descriptor);
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    bool isHeld() const { return descriptor_->isHeld(); }
    void release() { descriptor_->release(); }
    const std::filesystem::path& url() const { return descriptor_->url(); }

private:
    std::unique_ptr<LockDescriptor> descriptor_;
};

}  // namespace velto::storage
