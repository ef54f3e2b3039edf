#include "VeltoStorage/Files/Directories.hpp"

#include <fcntl.h>

#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

DirectoryHandle openParentOrThrow(FileSystem& fs, const std::filesystem::path& url) {
    auto folder = DirectoryHandle::openParent(fs, url);
    if (!folder) {
        if (isLinkRefusal(folder.error())) throw StorageError::symbolicLink(url.string());
        throw StorageError::io(url.string(), -folder.error());
    }
    return std::move(*folder);
}

}  // namespace

Directories::Directories(StorageEnvironment environment) : sync_(std::move(environment)) {}

Directories::Directories(DirectorySync sync) : sync_(std::move(sync)) {}

void Directories::create(const std::filesystem::path& folder) const {
    // One link-refusing look-up both guards the path and tells what stands there.
    FileSystem& fs = *sync_.environment().fileSystem;
    int fd = openNoSymlinks(fs, folder, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        UniqueFd owned(fs, fd);
        struct ::statx status {};
        int rc = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
        if (rc < 0) throw StorageError::io(folder.string(), -rc);
        if (S_ISDIR(status.stx_mode)) return;
        throw StorageError::io(folder.string(), ENOTDIR);
    }
    if (isLinkRefusal(fd)) throw StorageError::symbolicLink(folder.string());
    if (fd != -ENOENT) throw StorageError::io(folder.string(), -fd);
    std::string standardized = PathAlias::standardized(folder);
    if (standardized != "/") {
        create(std::filesystem::path(standardized).parent_path());
    }
    createOne(folder, std::nullopt);
}

void Directories::createOne(const std::filesystem::path& folder,
                            std::optional<uint16_t> mode) const {
    FileSystem& fs = *sync_.environment().fileSystem;
    DirectoryHandle parent = openParentOrThrow(fs, folder);
    const char* name = parent.name().c_str();
    int rc = fs.mkdirat(parent.fd(), name, mode ? *mode : 0777);
    if (rc == -EEXIST) {
        struct ::statx status {};
        int examined = fs.statx(parent.fd(), name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
        if (examined < 0) throw StorageError::io(folder.string(), -examined);
        if (S_ISLNK(status.stx_mode)) throw StorageError::symbolicLink(folder.string());
        if (S_ISDIR(status.stx_mode)) return;
        throw StorageError::io(folder.string(), EEXIST);
    }
    if (rc < 0) throw StorageError::io(folder.string(), -rc);

    if (mode) {
        int fd = fs.openat(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        int changed;
        if (fd >= 0) {
            UniqueFd owned(fs, fd);
            changed = fs.fchmod(fd, *mode);
        } else if (fd == -EACCES) {
            // A mode without read access for us: change it through a path-only descriptor.
            fd = fs.openat(parent.fd(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd < 0) throw StorageError::unconfirmed(folder.string(), -fd);
            UniqueFd owned(fs, fd);
            std::string procPath = "/proc/self/fd/" + std::to_string(fd);
            changed = fs.fchmodat(AT_FDCWD, procPath.c_str(), *mode, 0);
        } else {
            throw StorageError::unconfirmed(folder.string(), -fd);
        }
        if (changed < 0) throw StorageError::unconfirmed(folder.string(), -changed);
    }
    sync_.synchronize(parent.fd(), parent.folder(), SyncRequest::directory());
}

void Directories::removeEmpty(const std::filesystem::path& folder) const {
    FileSystem& fs = *sync_.environment().fileSystem;
    DirectoryHandle parent = openParentOrThrow(fs, folder);
    struct ::statx status {};
    if (fs.statx(parent.fd(), parent.name().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) ==
            0 &&
        S_ISLNK(status.stx_mode)) {
        throw StorageError::symbolicLink(folder.string());
    }
    int rc = fs.unlinkat(parent.fd(), parent.name().c_str(), AT_REMOVEDIR);
    if (rc < 0) throw StorageError::io(folder.string(), -rc);
    sync_.synchronize(parent.fd(), parent.folder(), SyncRequest::directory());
}

}  // namespace velto::storage
