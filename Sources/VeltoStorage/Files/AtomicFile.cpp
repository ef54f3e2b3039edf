#include "VeltoStorage/Files/AtomicFile.hpp"

#include <fcntl.h>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

// The identity of an open item; nothing when it cannot be examined.
std::optional<FileIdentity> identityOf(FileSystem& fs, int fd, const char* name, int flags,
                                       uint64_t* links = nullptr, uint32_t* mode = nullptr) {
    struct ::statx record {};
    if (fs.statx(fd, name, flags, kStatusMask, &record) < 0) return std::nullopt;
    FileStatus status = FileStatus::from(record);
    if (links != nullptr) *links = status.linkCount;
    if (mode != nullptr) *mode = status.mode;
    return FileIdentity::of(status);
}

}  // namespace

AtomicFile::AtomicFile(StorageEnvironment environment)
    : staged_(environment), stream_(FileStream::over(environment.fileSystem)) {}

AtomicFile::AtomicFile(StagedWrite staged, FileStream stream)
    : staged_(std::move(staged)), stream_(std::move(stream)) {}

WriteReceipt AtomicFile::write(std::string_view bytes, const std::filesystem::path& to,
                               Durability durability, const CreationMode& mode,
                               const Staging& staging) const {
    return staged_.run(to, staging, mode, durability, nullptr, [&](int fd, bool) {
        int rc = writeAll(stream_.write, fd, bytes.data(), bytes.size());
        if (rc < 0) throw StorageError::io(to.string(), -rc);
    });
}

WriteReceipt AtomicFile::replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                 Durability durability, const CreationMode& mode,
                                 const Staging& staging) const {
    FileSystem& fs = *staged_.environment().fileSystem;
    UniqueFd source(fs, FileStream::openRegularForReading(fs, from));
    CloneSource clone{source.get(), from};
    return staged_.run(to, staging, mode, durability, &clone, [&](int fd, bool isClone) {
        if (isClone) return;
        stream_.consume(source.get(), from, fd, to);
        // A clone carries the source's times; the streamed copy gets them the same way.
        struct ::statx status {};
        int examined =
            fs.statx(source.get(), "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME, &status);
        if (examined < 0) throw StorageError::io(from.string(), -examined);
        struct timespec times[2] = {{status.stx_atime.tv_sec, status.stx_atime.tv_nsec},
                                    {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec}};
        int rc = fs.futimens(fd, times);
        if (rc < 0) throw StorageError::io(to.string(), -rc);
    });
}

void AtomicFile::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    renameImpl(from, to, true);
}

void AtomicFile::renameSameItem(const std::filesystem::path& from,
                                const std::filesystem::path& to) const {
    renameImpl(from, to, false);
}

void AtomicFile::renameImpl(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool exclusive) const {
    FileSystem& fs = *staged_.environment().fileSystem;
    const std::string toText = to.string();

    auto source = DirectoryHandle::openParent(fs, from);
    if (!source && isLinkRefusal(source.error())) throw StorageError::symbolicLink(from.string());
    auto destination = DirectoryHandle::openParent(fs, to);
    if (!destination && isLinkRefusal(destination.error()))
        throw StorageError::symbolicLink(toText);
    if (!source) throw StorageError::io(toText, -source.error());
    if (!destination) throw StorageError::io(toText, -destination.error());

    const char* fromName = source->name().c_str();
    const char* toName = destination->name().c_str();
    uint32_t sourceMode = 0;
    uint64_t sourceLinks = 0;
    auto sourceIdentity =
        identityOf(fs, source->fd(), fromName, AT_SYMLINK_NOFOLLOW, &sourceLinks, &sourceMode);
    if (sourceIdentity && S_ISLNK(sourceMode)) throw StorageError::symbolicLink(from.string());
    uint32_t destinationMode = 0;
    uint64_t destinationLinks = 0;
    auto destinationIdentity = identityOf(fs, destination->fd(), toName, AT_SYMLINK_NOFOLLOW,
                                          &destinationLinks, &destinationMode);
    if (destinationIdentity && S_ISLNK(destinationMode)) throw StorageError::symbolicLink(toText);

    auto folderIdentity = [&](int fd) { return identityOf(fs, fd, "", AT_EMPTY_PATH); };
    const bool sameFolder = folderIdentity(source->fd()) == folderIdentity(destination->fd());

    int rc;
    if (exclusive) {
        rc = fs.renameat2(source->fd(), fromName, destination->fd(), toName, RENAME_NOREPLACE);
        if (rc == -EINVAL && sourceIdentity && S_ISREG(sourceMode)) {
            // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
            rc = fs.linkat(source->fd(), fromName, destination->fd(), toName, 0);
            if (rc == 0) rc = fs.unlinkat(source->fd(), fromName, 0);
        }
    } else {
        if (destinationIdentity) {
            // Only another spelling of the source itself may be replaced: anything else at
            // that name (a different file, a second hard link) is left alone.
            const bool sameItem =
                sameFolder && sourceIdentity == destinationIdentity &&
                base::equalIgnoringCaseAndNormalization(source->name(), destination->name()) &&
                (S_ISDIR(destinationMode) || destinationLinks == 1);
            if (!sameItem) throw StorageError::io(toText, EEXIST);
        }
        rc = fs.renameat2(source->fd(), fromName, destination->fd(), toName, 0);
    }
    if (rc == -EXDEV) throw StorageError::crossVolume();
    if (rc < 0) throw StorageError::io(toText, -rc);

    DirectorySync sync(staged_.environment(), staged_.operations());
    sync.synchronize(source->fd(), source->folder(), SyncRequest::directory());
    if (!sameFolder) {
        sync.synchronize(destination->fd(), destination->folder(), SyncRequest::directory());
    }
}

void AtomicFile::remove(const std::filesystem::path& url, Durability durability) const {
    FileSystem& fs = *staged_.environment().fileSystem;
    auto folder = DirectoryHandle::openParent(fs, url);
    if (!folder) {
        if (isLinkRefusal(folder.error())) throw StorageError::symbolicLink(url.string());
        throw StorageError::io(url.string(), -folder.error());
    }
    struct ::statx status {};
    if (fs.statx(folder->fd(), folder->name().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) ==
            0 &&
        S_ISLNK(status.stx_mode)) {
        throw StorageError::symbolicLink(url.string());
    }
    int rc = fs.unlinkat(folder->fd(), folder->name().c_str(), 0);
    if (rc < 0) throw StorageError::io(url.string(), -rc);
    if (durability == Durability::visible) return;
    DirectorySync(staged_.environment(), staged_.operations())
        .synchronize(folder->fd(), folder->folder(), SyncRequest::directory());
}

WriteReceipt::Synced AtomicFile::synchronize(const std::filesystem::path& url,
                                             Durability durability) const {
    if (durability == Durability::visible) return WriteReceipt::Synced::notRequested;
    FileSystem& fs = *staged_.environment().fileSystem;
    int fd = openNoSymlinks(fs, url, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (isLinkRefusal(fd)) throw StorageError::symbolicLink(url.string());
    if (fd < 0) throw StorageError::unconfirmed(url.string(), -fd);
    UniqueFd owned(fs, fd);
    struct ::statx status {};
    int rc = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (rc < 0) throw StorageError::unconfirmed(url.string(), -rc);
    if (!S_ISREG(status.stx_mode)) throw StorageError::unconfirmed(url.string(), EINVAL);
    const auto& environment = staged_.environment();
    if (!environment.sync.isReal()) {
        return SyncOperations::recorded(*environment.sync.recorder(), url,
                                        SyncRequest::file(durability));
    }
    return staged_.operations().perform(fd, durability, url);
}

}  // namespace velto::storage
