#include "VeltoStorage/Files/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace fs = std::filesystem;

LockOperations LockOperations::over(std::shared_ptr<FileSystem> fileSystem) {
    return {
        [fileSystem](int fd, int operation) { return fileSystem->flock(fd, operation); },
        [fileSystem](int fd) { return fileSystem->close(fd); },
    };
}

LockDescriptor::LockDescriptor(std::int32_t number, fs::path url, LockOperations operations,
                               int folder)
    : number_(number), url_(std::move(url)), operations_(std::move(operations)), folder_(folder) {}

LockDescriptor::~LockDescriptor() {
    std::lock_guard guard(mutex_);
    releaseLocked();
}

bool LockDescriptor::isHeld() const {
    std::lock_guard guard(mutex_);
    return held_;
}

void LockDescriptor::release() {
    std::lock_guard guard(mutex_);
    releaseLocked();
}

void LockDescriptor::releaseLocked() {
    if (!held_) return;
    held_ = false;
    // Nothing useful can be done about a failed unlock or close: closing the last
    // descriptor of the file description drops the lock in any case. Never retried: the
    // number may already belong to another file.
    const int unlocked = operations_.lock(number_, LOCK_UN);
    const int closed = operations_.close(number_);
    const int folderClosed = folder_ >= 0 ? operations_.close(folder_) : 0;
    if (unlocked < 0 || closed < 0 || folderClosed < 0) {
        auto outcome = [](int result) {
            return result >= 0 ? std::string("ok") : base::errnoName(-result);
        };
        base::Logger("Storage").error(
            "Releasing the lock {} reported unlock {}, close {}, folder close {}",
            base::priv(url_.string()), outcome(unlocked), outcome(closed), outcome(folderClosed));
    }
}

bool LockDescriptor::whileHeld(const std::function<void(int number, int folder)>& body) const {
    std::lock_guard guard(mutex_);
    if (!held_) return false;
    body(number_, folder_);
    return true;
}

namespace {

enum class LockKind { exclusive, shared };

// Opens the lock file by name in its folder; -ENOENT is left to the caller (a shared
// lock on a missing file is no error). The final component is never followed, and
// O_NONBLOCK keeps a FIFO planted under the lock's name from blocking the open.
int openLockFile(FileSystem& fileSystem, const DirectoryHandle& folder, LockKind kind) {
    const char* name = folder.name().c_str();
    if (kind == LockKind::shared) {
        return fileSystem.openat(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                 0);
    }
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // Creation is exclusive so that only a file made here gets its mode set: the umask
    // would otherwise decide the bits, and an existing file keeps the ones it has.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = fileSystem.openat(folder.fd(), name, kFlags, 0);
        if (fd != -ENOENT) return fd;
        const int created = fileSystem.openat(folder.fd(), name, kFlags | O_CREAT | O_EXCL, 0600);
        if (created == -EEXIST) continue;  // made by someone else in between
        if (created < 0) return created;
        const int changed = fileSystem.fchmod(created, 0600);
        if (changed < 0) {
            // The mode's failure is what the caller hears about.
            (void)fileSystem.close(created);
            return changed;
        }
        return created;
    }
    return -EEXIST;
}

std::unique_ptr<LockDescriptor> acquireDescriptor(const fs::path& url, FileSystem& fileSystem,
                                                  const LockOperations& operations, LockKind kind) {
    // The folder is reached refusing every link on the way and the lock file is opened in
    // it without following a final link: one look-up, nothing to swap in between.
    auto folder = DirectoryHandle::openParent(fileSystem, url);
    if (!folder) {
        const int error = folder.error();
        if (isLinkRefusal(error)) throw StorageError::symbolicLink(url.string());
        if (kind == LockKind::shared && error == -ENOENT) return nullptr;
        throw StorageError::io(url.string(), -error);
    }
    const int fd = openLockFile(fileSystem, *folder, kind);
    if (fd == -ELOOP) throw StorageError::symbolicLink(url.string());
    if (fd < 0) {
        if (kind == LockKind::shared && fd == -ENOENT) return nullptr;
        throw StorageError::io(url.string(), -fd);
    }

    struct ::statx status {};
    const int examined = fileSystem.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (examined < 0 || !S_ISREG(status.stx_mode)) {
        // What the lock file is wrong with is what the caller hears about.
        (void)operations.close(fd);
        throw StorageError::io(url.string(), examined < 0 ? -examined : EINVAL);
    }

    const int operation = (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int locked = operations.lock(fd, operation);
    while (locked == -EINTR)
        locked = operations.lock(fd, operation);
    if (locked < 0) {
        const int closed = operations.close(fd);
        if (closed < 0) throw StorageError::io(url.string(), -closed);
        if (locked == -EWOULDBLOCK) throw StorageError::lockBusy(url.string());
        throw StorageError::io(url.string(), -locked);
    }

    // An exclusive lock keeps its folder open: device flushes sync that folder, even
    // after it was renamed.
    int folderFd = -1;
    if (kind == LockKind::exclusive) {
        folderFd = fileSystem.dupfd(folder->fd());
        if (folderFd < 0) {
            // The lock is given up again; the failed duplication is what gets reported.
            (void)operations.lock(fd, LOCK_UN);
            (void)operations.close(fd);
            throw StorageError::io(url.string(), -folderFd);
        }
    }
    return std::make_unique<LockDescriptor>(fd, url, operations, folderFd);
}

}  // namespace

std::shared_ptr<ExclusiveLock> ExclusiveLock::acquire(const fs::path& url,
                                                      std::shared_ptr<FileSystem> fileSystem) {
    auto descriptor =
        acquireDescriptor(url, *fileSystem, LockOperations::over(fileSystem), LockKind::exclusive);
    auto sync = SyncOperations::over(fileSystem);
    return std::make_shared<ExclusiveLock>(std::move(descriptor), std::move(sync),
                                           std::move(fileSystem));
}

ExclusiveLock::ExclusiveLock(std::unique_ptr<LockDescriptor> descriptor, SyncOperations sync,
                             std::shared_ptr<FileSystem> fileSystem)
    : descriptor_(std::move(descriptor)),
      sync_(std::move(sync)),
      fileSystem_(std::move(fileSystem)) {}

WriteReceipt::Synced ExclusiveLock::flushDevice(Durability durability) const {
    if (durability == Durability::visible) return WriteReceipt::Synced::notRequested;
    WriteReceipt::Synced synced = WriteReceipt::Synced::notRequested;
    const bool held = descriptor_->whileHeld(
        [&](int, int folder) { synced = sync_.perform(folder, durability, url()); });
    if (!held) throw StorageError::unconfirmed(url().string(), EBADF);
    return synced;
}

std::shared_ptr<SharedLock> SharedLock::acquire(const fs::path& url,
                                                std::shared_ptr<FileSystem> fileSystem) {
    auto descriptor =
        acquireDescriptor(url, *fileSystem, LockOperations::over(fileSystem), LockKind::shared);
    if (!descriptor) return nullptr;
    return std::make_shared<SharedLock>(std::move(descriptor));
}

SharedLock::SharedLock(std::unique_ptr<LockDescriptor> descriptor)
    : descriptor_(std::move(descriptor)) {}

}  // namespace velto::storage
