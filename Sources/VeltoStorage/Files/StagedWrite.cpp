#include "VeltoStorage/Files/StagedWrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

bool hasWriteBit(uint32_t mode) {
    return (mode & 0222) != 0;
}

std::string parentText(const std::string& standardized) {
    auto slash = standardized.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return standardized.substr(0, slash);
}

}  // namespace

// MARK: Writability

void Writability::check(FileSystem& fs, const std::filesystem::path& url) {
    auto writable = [&](const std::filesystem::path& path, const FileStatus& status) {
        if (!hasWriteBit(status.mode)) return false;
        return fs.faccessat(AT_FDCWD, systemPath(path).c_str(), W_OK, AT_SYMLINK_NOFOLLOW) == 0;
    };
    auto found = FileIdentity::ancestor(fs, url);
    if (!writable(found.url, found.status)) throw StorageError::notWritable(found.url.string());
    const std::string asked = PathAlias::fold(PathAlias::standardized(url));
    if (PathAlias::fold(PathAlias::standardized(found.url)) != asked) return;
    if (asked == "/") return;
    std::filesystem::path parent(parentText(PathAlias::standardized(url)));
    FileStatus parentStatus = FileIdentity::stat(fs, parent);
    if (!writable(parent, parentStatus)) throw StorageError::notWritable(parent.string());
}

// MARK: StagedWrite

StagedWrite::StagedWrite(StorageEnvironment environment)
    : environment_(std::move(environment)),
      operations_(SyncOperations::over(environment_.fileSystem)),
      clone_(liveClone(environment_.fileSystem)) {}

StagedWrite::StagedWrite(StorageEnvironment environment, SyncOperations operations, Clone clone)
    : environment_(std::move(environment)),
      operations_(std::move(operations)),
      clone_(std::move(clone)) {}

std::string StagedWrite::uniqueStagingName() {
    return ".velto-" + base::Uuid::random().uuidString() + ".tmp";
}

namespace {

// Copies the file open as `sourceFd` into the empty file `dest` in the kernel, one data
// extent at a time. The kernel's copy writes a hole out as zeros, so the holes of a sparse
// file are skipped and made again by the final length: the copy takes no more room than
// the source. 0 or the negated errno.
int copyExtents(FileSystem& fs, int sourceFd, int dest) {
    struct ::statx status {};
    int rc = fs.statx(sourceFd, "", AT_EMPTY_PATH, STATX_SIZE, &status);
    if (rc < 0) return rc;
    off_t length = static_cast<off_t>(status.stx_size);
    off_t position = 0;
    while (position < length) {
        off_t data = fs.lseek(sourceFd, position, SEEK_DATA);
        if (data == -ENXIO) break;  // only a hole is left
        off_t end = length;
        if (data < 0) {
            // A file system that cannot tell holes: all of the rest counts as data.
            data = position;
        } else {
            end = fs.lseek(sourceFd, data, SEEK_HOLE);
            if (end < 0 || end > length) end = length;
        }
        off_t in = data, out = data;
        while (in < end) {
            ssize_t n = fs.copyFileRange(sourceFd, &in, dest, &out,
                                         static_cast<size_t>(std::min<off_t>(end - in, 1 << 30)));
            if (n == -EINTR) continue;
            if (n < 0) return static_cast<int>(n);
            if (n == 0) break;
        }
        if (in < end) {
            // The source got shorter while it was copied: the copy ends where it did.
            length = in;
            break;
        }
        position = end;
    }
    struct ::statx copied {};
    rc = fs.statx(dest, "", AT_EMPTY_PATH, STATX_SIZE, &copied);
    if (rc < 0) return rc;
    if (static_cast<off_t>(copied.stx_size) != length) rc = fs.ftruncate(dest, length);
    return rc < 0 ? rc : 0;
}

// The same, leaving the source's offset where it was (finding the extents moves it), so a
// streamed copy after a failure still reads the source from its start.
int copyDataExtents(FileSystem& fs, int sourceFd, int dest) {
    const off_t offset = fs.lseek(sourceFd, 0, SEEK_CUR);
    if (offset < 0) return static_cast<int>(offset);
    int rc = copyExtents(fs, sourceFd, dest);
    const off_t restored = fs.lseek(sourceFd, offset, SEEK_SET);
    if (rc == 0 && restored < 0) rc = static_cast<int>(restored);
    return rc;
}

}  // namespace

StagedWrite::Clone StagedWrite::liveClone(std::shared_ptr<FileSystem> fileSystem) {
    return [fileSystem](int sourceFd, int folderFd, const char* name, mode_t mode) -> int {
        FileSystem& fs = *fileSystem;
        int dest =
            fs.openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (dest < 0) return dest;
        int rc = fs.ficlone(dest, sourceFd);
        // No shared extents here (ext4, across file systems): let the kernel copy.
        if (rc < 0) rc = copyDataExtents(fs, sourceFd, dest);
        if (rc == 0) {
            struct ::statx status {};
            rc = fs.statx(sourceFd, "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME, &status);
            if (rc == 0) {
                struct timespec times[2] = {{status.stx_atime.tv_sec, status.stx_atime.tv_nsec},
                                            {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec}};
                rc = fs.futimens(dest, times);
            }
        }
        int closed = fs.close(dest);
        if (rc == 0 && closed < 0) rc = closed;
        if (rc < 0) {
            // The copy failed: its half-made staging file must not stay behind. Should the
            // unlink fail, the caller's open of that name with O_EXCL reports it.
            (void)fs.unlinkat(folderFd, name, 0);
            return rc;
        }
        return 0;
    };
}

namespace {

// The umask's bits, learnt by creating a file and removing it again.
mode_t probeDefaultPermissions(FileSystem& fs, int folderFd, const std::string& name,
                               const std::filesystem::path& staging,
                               const std::filesystem::path& target) {
    int fd = fs.openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666);
    if (fd == -EEXIST) throw StorageError::stagingOccupied(staging.string());
    if (fd < 0) throw StorageError::io(target.string(), -fd);
    struct ::statx status {};
    int examined = fs.statx(fd, "", AT_EMPTY_PATH, STATX_MODE, &status);
    int closed = fs.close(fd);
    int unlinked = fs.unlinkat(folderFd, name.c_str(), 0);
    if (unlinked < 0) throw StorageError::io(staging.string(), -unlinked);
    if (examined < 0) throw StorageError::io(target.string(), -examined);
    if (closed < 0) throw StorageError::io(target.string(), -closed);
    return status.stx_mode & 07777;
}

}  // namespace

WriteReceipt::Synced StagedWrite::synchronize(int fd, const std::filesystem::path& temporary,
                                              const std::filesystem::path& target,
                                              Durability durability) const {
    if (durability == Durability::visible) return WriteReceipt::Synced::notRequested;
    try {
        if (!environment_.sync.isReal()) {
            return SyncOperations::recorded(*environment_.sync.recorder(), temporary,
                                            SyncRequest::file(durability));
        }
        return operations_.perform(fd, durability, temporary);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::unconfirmed) {
            throw StorageError::io(target.string(), error.errorNumber());
        }
        throw;
    }
}

WriteReceipt StagedWrite::runFill(const std::filesystem::path& target, const Staging& staging,
                                  const CreationMode& mode, Durability durability,
                                  const CloneSource* cloneFrom, const Fill& fill) const {
    FileSystem& fs = *environment_.fileSystem;
    const std::string targetText = target.string();

    // The target's folder, reached once without following any link; everything below acts
    // through it.
    auto folder = DirectoryHandle::openParent(fs, target);
    if (!folder) {
        int error = folder.error();
        if (isLinkRefusal(error)) throw StorageError::symbolicLink(targetText);
        if (error == -ENOENT || error == -ENOTDIR) Writability::check(fs, target);
        throw StorageError::io(targetText, -error);
    }
    const int folderFd = folder->fd();
    const char* name = folder->name().c_str();

    // Writability and permissions from one status read of the target.
    struct ::statx targetStatus {};
    int examined = fs.statx(folderFd, name, AT_SYMLINK_NOFOLLOW, kStatusMask, &targetStatus);
    const bool exists = examined == 0;
    if (examined < 0 && examined != -ENOENT) throw StorageError::io(targetText, -examined);
    if (exists) {
        if (S_ISLNK(targetStatus.stx_mode)) throw StorageError::symbolicLink(targetText);
        if (!hasWriteBit(targetStatus.stx_mode) ||
            fs.faccessat(folderFd, name, W_OK, AT_SYMLINK_NOFOLLOW) < 0) {
            throw StorageError::notWritable(targetText);
        }
    }
    {
        struct ::statx folderStatus {};
        int rc = fs.statx(folderFd, "", AT_EMPTY_PATH, STATX_MODE, &folderStatus);
        if (rc < 0) throw StorageError::io(folder->folder().string(), -rc);
        if (!hasWriteBit(folderStatus.stx_mode) ||
            fs.faccessat(folderFd, "", W_OK, AT_EMPTY_PATH) < 0) {
            throw StorageError::notWritable(folder->folder().string());
        }
    }

    Permissions perms;
    switch (mode.kind()) {
        case CreationMode::Kind::exact:
            perms = {mode.mode(), mode.mode(), true};
            break;
        case CreationMode::Kind::systemDefault:
        case CreationMode::Kind::privateFile:
            if (exists) {
                mode_t bits = targetStatus.stx_mode & 07777;
                perms = {bits, bits, true};
            } else if (mode.kind() == CreationMode::Kind::systemDefault) {
                perms = {0666, 0, false};
            } else {
                perms = {0600, 0600, true};
            }
            break;
    }

    // The staging file: beside the target, or where the caller named it.
    std::optional<DirectoryHandle> stagingFolder;
    int stagingFd = folderFd;
    std::string stagingName;
    std::filesystem::path stagingUrl;
    if (staging.kind() == Staging::Kind::unique) {
        stagingName = uniqueStagingName();
        stagingUrl = folder->folder() / stagingName;
    } else {
        stagingUrl = staging.url();
        auto opened = DirectoryHandle::openParent(fs, stagingUrl);
        if (!opened) {
            if (isLinkRefusal(opened.error()))
                throw StorageError::symbolicLink(stagingUrl.string());
            throw StorageError::io(targetText, -opened.error());
        }
        stagingName = opened->name();
        if (opened->folder() != folder->folder()) {
            stagingFolder.emplace(std::move(*opened));
            stagingFd = stagingFolder->fd();
        }
    }
    const std::string stagingText = stagingUrl.string();

    if (cloneFrom != nullptr && !perms.apply) {
        mode_t bits = probeDefaultPermissions(fs, stagingFd, stagingName, stagingUrl, target);
        perms = {bits, bits, true};
    }

    bool isClone = false;
    int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (cloneFrom != nullptr) {
        int rc = clone_(cloneFrom->fd, stagingFd, stagingName.c_str(), perms.create);
        if (rc == -EEXIST) throw StorageError::stagingOccupied(stagingText);
        if (rc == 0) {
            isClone = true;
            flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        }
    }

    int fd = fs.openat(stagingFd, stagingName.c_str(), flags, perms.create);
    if (fd < 0) {
        if (isClone) {
            int unlinked = fs.unlinkat(stagingFd, stagingName.c_str(), 0);
            if (unlinked < 0) throw StorageError::io(stagingText, -unlinked);
        }
        if (fd == -EEXIST) throw StorageError::stagingOccupied(stagingText);
        throw StorageError::io(targetText, -fd);
    }

    // Removes the staging file after a failure; a failing cleanup is what gets reported.
    auto cleanup = [&](bool closeFirst) {
        int closed = closeFirst ? fs.close(fd) : 0;
        int unlinked = fs.unlinkat(stagingFd, stagingName.c_str(), 0);
        if (unlinked < 0) throw StorageError::io(stagingText, -unlinked);
        if (closed < 0) throw StorageError::io(targetText, -closed);
    };

    WriteReceipt receipt;
    receipt.requested = durability;
    try {
        if (isClone) {
            struct ::statx status {};
            int rc = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
            if (rc < 0) throw StorageError::io(targetText, -rc);
            if (!S_ISREG(status.stx_mode)) throw StorageError::io(targetText, EINVAL);
        }
        fill(fd, isClone);
        if (perms.apply) {
            int rc = fs.fchmod(fd, perms.set);
            if (rc < 0) throw StorageError::io(targetText, -rc);
        }
        receipt.file = synchronize(fd, stagingUrl, target, durability);
    } catch (...) {
        cleanup(true);
        throw;
    }

    int closed = fs.close(fd);
    if (closed < 0) {
        cleanup(false);
        throw StorageError::io(targetText, -closed);
    }
    int renamed = fs.renameat2(stagingFd, stagingName.c_str(), folderFd, name, 0);
    if (renamed < 0) {
        cleanup(false);
        throw StorageError::io(targetText, -renamed);
    }

    if (durability == Durability::visible) {
        receipt.directory = WriteReceipt::Synced::notRequested;
        return receipt;
    }
    DirectorySync sync(environment_, operations_);
    receipt.directory = sync.synchronize(folderFd, folder->folder(), SyncRequest::directory());
    return receipt;
}

}  // namespace velto::storage
