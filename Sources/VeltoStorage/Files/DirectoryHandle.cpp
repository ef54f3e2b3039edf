#include "VeltoStorage/Files/DirectoryHandle.hpp"

#include <linux/openat2.h>

#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/Paths/PathGuard.hpp"

namespace velto::storage {

namespace {

// The component walk for kernels without openat2: every folder is opened path-only
// without following a link and confirmed to be a folder before the next step.
int walkNoSymlinks(FileSystem& fs, const std::string& path, int flags, mode_t mode) {
    auto parts = PathAlias::components(path);
    int dir = fs.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir < 0) return dir;
    if (parts.empty()) {
        int fd = fs.openat(dir, ".", flags, mode);
        fs.close(dir);
        return fd;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string name(parts[i]);
        int next = fs.openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        fs.close(dir);
        if (next < 0) return next;
        struct ::statx status {};
        int examined = fs.statx(next, "", AT_EMPTY_PATH, STATX_TYPE, &status);
        if (examined < 0 || !S_ISDIR(status.stx_mode)) {
            fs.close(next);
            if (examined < 0) return examined;
            return S_ISLNK(status.stx_mode) ? -ELOOP : -ENOTDIR;
        }
        dir = next;
    }
    std::string last(parts.back());
    const bool pathOnlyLink = (flags & O_PATH) && (flags & O_NOFOLLOW);
    int fd = fs.openat(dir, last.c_str(), flags | O_NOFOLLOW, mode);
    if (fd == -ENOTDIR && !pathOnlyLink) {
        // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a final link.
        struct ::statx status {};
        if (fs.statx(dir, last.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0 &&
            S_ISLNK(status.stx_mode)) {
            fd = -ELOOP;
        }
    }
    fs.close(dir);
    if (fd < 0 || pathOnlyLink || !(flags & O_PATH)) return fd;
    // O_PATH with O_NOFOLLOW opens a final link instead of refusing it.
    struct ::statx status {};
    int examined = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (examined < 0 || S_ISLNK(status.stx_mode)) {
        fs.close(fd);
        return examined < 0 ? examined : -ELOOP;
    }
    return fd;
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string systemPath(const std::filesystem::path& path) {
    return PathAlias::unfold(PathAlias::standardized(path));
}

int openNoSymlinks(FileSystem& fs, const std::filesystem::path& path, int flags, mode_t mode) {
    std::string p = systemPath(path);
    if (p.empty() || p.front() != '/') return -EINVAL;
    // RESOLVE_NO_SYMLINKS already refuses a final link (ELOOP); O_NOFOLLOW would turn that
    // into ENOTDIR next to O_DIRECTORY. Only a path-only open of a link itself keeps it.
    if (!(flags & O_PATH)) flags &= ~O_NOFOLLOW;
    if (auto base = PathGuard::trustedBase(p)) {
        int root = fs.openat2(AT_FDCWD, base->realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                              RESOLVE_NO_SYMLINKS);
        if (root == -ENOSYS) {
            return walkNoSymlinks(
                fs, base->relative.empty() ? base->realRoot : base->realRoot + "/" + base->relative,
                flags, mode);
        }
        if (root < 0) return root;
        const char* rest = base->relative.empty() ? "." : base->relative.c_str();
        int fd = fs.openat2(root, rest, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        fs.close(root);
        return fd;
    }
    int fd = fs.openat2(AT_FDCWD, p.c_str(), flags, mode, RESOLVE_NO_SYMLINKS);
    if (fd == -ENOSYS) return walkNoSymlinks(fs, p, flags, mode);
    return fd;
}

namespace {

int openFolderFd(FileSystem& fs, const std::string& folder) {
    int fd = openNoSymlinks(fs, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may be written but not read can still be acted in; it just cannot be
    // synced (its sync then fails on the path-only descriptor).
    if (fd == -EACCES) fd = openNoSymlinks(fs, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

}  // namespace

std::expected<DirectoryHandle, int> DirectoryHandle::openParent(FileSystem& fs,
                                                                const std::filesystem::path& path) {
    std::string p = systemPath(path);
    if (p.empty() || p.front() != '/') return std::unexpected(-EINVAL);
    if (p == "/") return std::unexpected(-EINVAL);
    auto slash = p.rfind('/');
    std::string name = p.substr(slash + 1);
    std::string folder = parentOf(p);
    int fd = openFolderFd(fs, folder);
    if (fd < 0) return std::unexpected(fd);
    return DirectoryHandle(UniqueFd(fd), std::filesystem::path(folder), std::move(name));
}

std::expected<DirectoryHandle, int> DirectoryHandle::open(FileSystem& fs,
                                                          const std::filesystem::path& path) {
    std::string p = systemPath(path);
    if (p.empty() || p.front() != '/') return std::unexpected(-EINVAL);
    int fd = openFolderFd(fs, p);
    if (fd < 0) return std::unexpected(fd);
    return DirectoryHandle(UniqueFd(fd), std::filesystem::path(p), std::string());
}

}  // namespace velto::storage
