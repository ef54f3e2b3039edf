#include "VeltoCore/AIRuns/Recording/AIRunFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

namespace {

using Kind = AIRunSnapshot::Entry::Kind;

Kind kindOf(std::uint32_t mode) {
    if (S_ISDIR(mode)) return Kind::directory;
    if (S_ISREG(mode)) return Kind::file;
    if (S_ISLNK(mode)) return Kind::symbolicLink;
    return Kind::other;
}

AIRunSnapshot::Entry described(const fs::path& url, const storage::FileStatus& status) {
    AIRunSnapshot::Entry entry;
    entry.path = url;
    entry.kind = kindOf(status.mode);
    entry.size = status.size;
    entry.modified = static_cast<double>(status.modified.tv_sec) +
                     static_cast<double>(status.modified.tv_nsec) / 1e9;
    entry.identity = storage::FileIdentity::of(status).encode();
    entry.permissions = static_cast<std::uint16_t>(status.mode & 0777);
    entry.changed = static_cast<double>(status.changed.tv_sec) +
                    static_cast<double>(status.changed.tv_nsec) / 1e9;
    return entry;
}

// The target text of the link `name` in the folder `folderFd`.
std::string linkTarget(storage::FileSystem& files, int folderFd, const std::string& name,
                       const fs::path& url) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t length =
            files.readlinkat(folderFd, name.c_str(), target.data(), target.size());
        if (length < 0) throw JournalError::io(url, static_cast<std::int32_t>(-length));
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The content hash of the regular file `name` in `folderFd` and the status of the file
// hashed. Failures are those of StorageFiles::hash.
std::pair<std::string, storage::FileStatus> hashedRegular(storage::FileSystem& files, int folderFd,
                                                          const std::string& name,
                                                          const fs::path& url) {
    try {
        const int fd =
            files.openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd == -ELOOP) throw StorageError::symbolicLink(url.native());
        if (fd < 0) throw StorageError::io(url.native(), -fd);
        const storage::UniqueFd owned(files, fd);
        struct ::statx record {};
        const int rc = files.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &record);
        if (rc < 0) throw StorageError::io(url.native(), -rc);
        const storage::FileStatus status = storage::FileStatus::from(record);
        if (!status.isRegular()) throw StorageError::io(url.native(), EINVAL);
        storage::FileStream reading;
        reading.read = [&files](int from, void* buffer, size_t count) {
            return files.read(from, buffer, count);
        };
        return {reading.consume(fd, url, std::nullopt, url), status};
    } catch (const StorageError& error) {
        throwCoreError(error, url);
    }
}

}  // namespace

std::optional<AIRunSnapshot::Entry> AIRunFiles::entry(storage::FileSystem& fs, const fs::path& url,
                                                      bool hashContents) {
    auto folder = storage::DirectoryHandle::openParent(fs, url);
    if (!folder) {
        const int error = -folder.error();
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        throw JournalError::io(url, error);
    }
    const std::string& name = folder->name();
    struct ::statx record {};
    const int rc =
        fs.statx(folder->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, storage::kStatusMask, &record);
    if (rc == -ENOENT || rc == -ENOTDIR) return std::nullopt;
    if (rc < 0) throw JournalError::io(url, -rc);
    storage::FileStatus status = storage::FileStatus::from(record);
    if (status.isRegular() && hashContents) {
        auto [hash, hashed] = hashedRegular(fs, folder->fd(), name, url);
        AIRunSnapshot::Entry entry = described(url, hashed);
        entry.hash = std::move(hash);
        return entry;
    }
    AIRunSnapshot::Entry entry = described(url, status);
    if (status.isSymlink()) {
        entry.hash = storage::ContentHash::sha256(linkTarget(fs, folder->fd(), name, url));
    }
    return entry;
}

AIRunSnapshot::Entry AIRunFiles::entry(storage::FileSystem& fs, const fs::path& url,
                                       const storage::FileStatus& info, bool hashContents) {
    AIRunSnapshot::Entry entry = described(url, info);
    if (info.isRegular() && hashContents) {
        entry.hash = StorageFiles::hash(fs, url);
    } else if (info.isSymlink()) {
        auto folder = storage::DirectoryHandle::openParent(fs, url);
        if (!folder) throw JournalError::io(url, -folder.error());
        entry.hash =
            storage::ContentHash::sha256(linkTarget(fs, folder->fd(), folder->name(), url));
    }
    return entry;
}

}  // namespace velto::core
