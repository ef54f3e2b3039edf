#include "VeltoCore/Journal/JournalFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoCore/Journal/JournalSyncAudit.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

fs::path standardized(const fs::path& url) {
    return storage::PathAlias::standardized(url);
}

fs::path parentOf(const fs::path& url) {
    return standardized(url).parent_path();
}

int errnoOf(const StorageError& error) {
    return error.errorNumber() != 0 ? error.errorNumber() : EIO;
}

storage::Durability storageDurability(JournalFile::Durability durability) {
    return durability == JournalFile::Durability::full ? storage::Durability::full
                                                       : storage::Durability::barrier;
}

EditorError noPermission(const fs::path& url) {
    return EditorError::io(url, std::make_exception_ptr(base::FileError(
                                    base::FileErrorCode::writeNoPermission, EACCES, url.native())));
}

// A storage failure of an operation on `at` as the journal reports it: a link as the unsafe
// path it is, a failed sync naming the folder or file it was for, anything else naming `at`.
[[noreturn]] void rethrow(const StorageError& error, const fs::path& at) {
    switch (error.kind()) {
        case StorageError::Kind::notWritable:
            throw noPermission(error.location());
        case StorageError::Kind::symbolicLink:
            throw JournalError::unsafePath(error.location());
        case StorageError::Kind::invalidRelativePath:
            throw JournalError::unsafePath(at);
        case StorageError::Kind::stagingOccupied:
            throw JournalError::conflict(error.location());
        case StorageError::Kind::crossVolume:
            throw JournalError::crossVolume();
        case StorageError::Kind::unconfirmed:
            throw JournalError::io(error.location(), errnoOf(error));
        default:
            throw JournalError::io(at, errnoOf(error));
    }
}

}  // namespace

void JournalFile::throwJournalError(const StorageError& error, const fs::path& at) {
    rethrow(error, at);
}

JournalFile::JournalFile(storage::StorageEnvironment environment)
    : environment_(std::move(environment)),
      operations_(storage::SyncOperations::over(environment_.fileSystem)) {}

storage::StorageEnvironment JournalFile::standardEnvironment(
    std::shared_ptr<storage::FileSystem> fileSystem) {
    using Policy = storage::StorageEnvironment::SyncPolicy;
    return storage::StorageEnvironment::system(
        std::move(fileSystem),
        syncEnabled() ? Policy::real() : Policy::recordOnly(JournalSyncAudit::recorder()));
}

bool JournalFile::syncEnabledBy(const char* variable) {
    return variable == nullptr || std::string_view(variable) != "0";
}

bool JournalFile::syncEnabled() {
    static const bool enabled = syncEnabledBy(std::getenv("VELTO_JOURNAL_SYNC"));
    return enabled;
}

void JournalFile::createDirectory(const fs::path& url,
                                  std::optional<std::uint16_t> permissions) const {
    storage::FileSystem& files = *environment_.fileSystem;
    // One link-refusing look-up both guards the path and tells what stands there.
    int fd = storage::openNoSymlinks(files, url, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        storage::UniqueFd owned(files, fd);
        struct ::statx status {};
        int rc = files.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
        if (rc < 0) throw JournalError::io(url, -rc);
        if (!S_ISDIR(status.stx_mode)) throw JournalError::io(url, ENOTDIR);
        return;
    }
    if (storage::isLinkRefusal(fd)) throw JournalError::unsafePath(url);
    if (fd != -ENOENT) throw JournalError::io(url, -fd);
    const fs::path parent = parentOf(url);
    if (parent != standardized(url)) createDirectory(parent, permissions);
    try {
        storage::Directories(storage::DirectorySync(environment_, operations_))
            .createOne(url, permissions);
    } catch (const StorageError& error) {
        rethrow(error, url);
    }
}

void JournalFile::write(std::string_view data, const fs::path& to, Durability durability,
                        std::optional<std::uint16_t> permissions,
                        const std::optional<fs::path>& temporary) const {
    storage::FileSystem& files = *environment_.fileSystem;
    writeStreaming(
        [&](int fd, const fs::path& t) {
            int rc =
                storage::writeAll([&](int into, const void* bytes,
                                      size_t count) { return files.write(into, bytes, count); },
                                  fd, data.data(), data.size());
            if (rc < 0) throw JournalError::io(t, -rc);
        },
        to, durability, permissions, temporary);
}

void JournalFile::writeStreaming(const Filling& fill, const fs::path& to, Durability durability,
                                 std::optional<std::uint16_t> permissions,
                                 const std::optional<fs::path>& temporary) const {
    checkWritable(to);
    createDirectory(parentOf(to));
    const fs::path t = temporary ? *temporary : fs::path(standardized(to).native() + ".tmp");
    if (!temporary) clearStaleTemporary(t);
    stage(to, t, permissions.value_or(0600), durability, -1, {},
          [&](int fd, bool) { fill(fd, t); });
}

void JournalFile::replace(const fs::path& from, const fs::path& to,
                          std::optional<std::uint16_t> permissions,
                          const std::optional<fs::path>& temporary) const {
    storage::FileSystem& files = *environment_.fileSystem;
    JournalPaths::noLinks(files, from);
    JournalPaths::noLinks(files, to);
    checkWritable(to);
    createDirectory(parentOf(to));
    const fs::path t = temporary ? *temporary : fs::path(standardized(to).native() + ".tmp");
    JournalPaths::noLinks(files, t);
    if (!temporary) clearStaleTemporary(t);

    // Opened without blocking and confirmed to be a regular file: a FIFO swapped in at `from`
    // can neither hang the copy nor feed it.
    int opened;
    try {
        opened = storage::FileStream::openRegularForReading(files, from);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::symbolicLink) throw JournalError::unsafePath(from);
        throw JournalError::io(t, errnoOf(error));
    }
    storage::UniqueFd source(files, opened);
    struct ::statx status {};
    int rc = files.statx(source.get(), "", AT_EMPTY_PATH, STATX_MODE | STATX_ATIME | STATX_MTIME,
                         &status);
    if (rc < 0) throw JournalError::io(t, -rc);
    const std::uint16_t mode = permissions.value_or(status.stx_mode & 07777);

    stage(to, t, mode, Durability::full, source.get(), from, [&](int fd, bool isClone) {
        if (isClone) return;
        try {
            storage::FileStream::over(environment_.fileSystem).consume(source.get(), from, fd, t);
        } catch (const StorageError& error) {
            throw JournalError::io(t, errnoOf(error));
        }
        // A clone carries the source's times; the streamed copy gets them the same way.
        struct timespec times[2] = {{status.stx_atime.tv_sec, status.stx_atime.tv_nsec},
                                    {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec}};
        int changed = files.futimens(fd, times);
        if (changed < 0) throw JournalError::io(t, -changed);
    });
}

void JournalFile::move(const fs::path& source, const fs::path& destination) const {
    try {
        storage::AtomicFile(environment_).rename(source, destination);
    } catch (const StorageError& error) {
        rethrow(error, destination);
    }
}

void JournalFile::syncDirectory(const fs::path& url) const {
    try {
        if (!environment_.sync.isReal()) {
            storage::SyncOperations::recorded(*environment_.sync.recorder(), url,
                                              storage::SyncRequest::directory());
            return;
        }
        storage::DirectorySync(environment_, operations_).sync(url);
    } catch (const StorageError& error) {
        rethrow(error, url);
    }
}

void JournalFile::checkWritable(const fs::path& url) const {
    try {
        storage::Writability::check(*environment_.fileSystem, url);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::symbolicLink) throw JournalError::unsafePath(url);
        rethrow(error, url);
    }
}

void JournalFile::stage(const fs::path& to, const fs::path& temporary, std::uint16_t mode,
                        Durability durability, int cloneFrom, const fs::path& cloneUrl,
                        const std::function<void(int fd, bool isClone)>& fill) const {
    storage::FileSystem& files = *environment_.fileSystem;
    const storage::CloneSource clone{cloneFrom, cloneUrl};
    bool filled = false;
    try {
        // The staged write runs without syncs of its own: the file is synced here, after
        // its bits are set and before it is published, and its folder after the rename.
        storage::StagedWrite(environment_)
            .runFill(to, storage::Staging::named(temporary), storage::CreationMode::exact(mode),
                     storage::Durability::visible, cloneFrom >= 0 ? &clone : nullptr,
                     [&](int fd, bool isClone) {
                         fill(fd, isClone);
                         int rc = files.fchmod(fd, mode);
                         if (rc < 0) throw JournalError::io(temporary, -rc);
                         syncFile(fd, temporary, durability);
                         filled = true;
                     });
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::stagingOccupied) {
            throw JournalError::conflict(temporary);
        }
        if (error.kind() == StorageError::Kind::io) {
            // Until the temporary holds its synced content a failure is the temporary's;
            // after that, the rename's.
            throw JournalError::io(filled ? to : temporary, errnoOf(error));
        }
        rethrow(error, to);
    }
    syncDirectory(parentOf(to));
}

void JournalFile::clearStaleTemporary(const fs::path& temporary) const {
    // Removed rather than truncated: a stale name may be a hard link of another file, whose
    // content a truncation would destroy.
    storage::FileSystem& files = *environment_.fileSystem;
    auto folder = storage::DirectoryHandle::openParent(files, temporary);
    if (!folder) {
        if (storage::isLinkRefusal(folder.error())) throw JournalError::unsafePath(temporary);
        throw JournalError::io(temporary, -folder.error());
    }
    int rc = files.unlinkat(folder->fd(), folder->name().c_str(), 0);
    // Only a file is ever a leftover of ours; a folder there is somebody else's.
    if (rc == -EISDIR) throw JournalError::conflict(temporary);
    if (rc < 0 && rc != -ENOENT) throw JournalError::io(temporary, -rc);
}

void JournalFile::syncFile(int fd, const fs::path& temporary, Durability durability) const {
    const storage::Durability wanted = storageDurability(durability);
    try {
        if (!environment_.sync.isReal()) {
            storage::SyncOperations::recorded(*environment_.sync.recorder(), temporary,
                                              storage::SyncRequest::file(wanted));
            return;
        }
        operations_.perform(fd, wanted, temporary);
    } catch (const StorageError& error) {
        throw JournalError::io(temporary, errnoOf(error));
    }
}

}  // namespace velto::core
