#include "VeltoStorage/Files/DirectoryHandle.hpp"

#include <linux/openat2.h>

#include <vector>

#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

// The component walk for kernels without openat2: from `startFd` (a folder), every folder
// is opened path-only without following a link and confirmed to be a folder before the
// next step. `parts` are the components below `startFd`; none means the folder itself.
int walkNoSymlinks(FileSystem& fs, int startFd, const std::vector<std::string_view>& parts,
                   int flags, mode_t mode) {
    int dir = fs.openat(startFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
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

// The standardised, unfolded text of an absolute path without "..", or the negated errno.
std::expected<std::string, int> checkedSpelledPath(const std::filesystem::path& path) {
    if (hasParentComponent(path.native())) return std::unexpected(-EXDEV);
    std::string p = PathAlias::unfold(PathAlias::standardized(path));
    if (p.empty() || p.front() != '/') return std::unexpected(-EINVAL);
    return p;
}

}  // namespace

bool hasParentComponent(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string spelledPath(const std::filesystem::path& path) {
    if (hasParentComponent(path.native())) throw StorageError::invalidRelativePath(path.string());
    return PathAlias::unfold(PathAlias::standardized(path));
}

std::string systemPath(const std::filesystem::path& path) {
    std::string spelled = spelledPath(path);
    if (spelled.empty() || spelled.front() != '/') return spelled;
    return PathGuard::realSpelling(spelled);
}

int openNoSymlinks(FileSystem& fs, const std::filesystem::path& path, int flags, mode_t mode) {
    auto checked = checkedSpelledPath(path);
    if (!checked) return checked.error();
    const std::string& p = *checked;
    // RESOLVE_NO_SYMLINKS already refuses a final link (ELOOP); O_NOFOLLOW would turn that
    // into ENOTDIR next to O_DIRECTORY. Only a path-only open of a link itself keeps it.
    if (!(flags & O_PATH)) flags &= ~O_NOFOLLOW;
    if (auto base = PathGuard::trustedBase(p)) {
        const char* rest = base->relative.empty() ? "." : base->relative.c_str();
        int fd =
            fs.openat2(base->root->fd(), rest, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        if (fd != -ENOSYS) return fd;
        std::string below = "/" + base->relative;
        return walkNoSymlinks(fs, base->root->fd(), PathAlias::components(below), flags, mode);
    }
    int fd = fs.openat2(AT_FDCWD, p.c_str(), flags, mode, RESOLVE_NO_SYMLINKS);
    if (fd != -ENOSYS) return fd;
    int top = fs.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (top < 0) return top;
    fd = walkNoSymlinks(fs, top, PathAlias::components(p), flags, mode);
    fs.close(top);
    return fd;
}

std::expected<std::string, int> volumeTop(FileSystem& fs, const std::filesystem::path& folder) {
    auto checked = checkedSpelledPath(folder);
    if (!checked) return std::unexpected(checked.error());
    // The mount id tells a bind mount from the folder it shows, which the device does not;
    // the device serves where the kernel reports no mount id.
    auto mountOf = [&](const std::string& path) -> std::expected<std::pair<bool, uint64_t>, int> {
        int fd = openNoSymlinks(fs, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fd);
        struct ::statx status {};
        int rc = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &status);
        fs.close(fd);
        if (rc < 0) return std::unexpected(rc);
        if (status.stx_mask & STATX_MNT_ID) return std::pair{true, uint64_t{status.stx_mnt_id}};
        return std::pair{false, (uint64_t{status.stx_dev_major} << 32) | status.stx_dev_minor};
    };
    // Below a trusted root the walk goes on above the folder the root's spelling led to
    // when it was opened, not through the links of that spelling.
    std::string current = PathGuard::realSpelling(*checked);
    auto mount = mountOf(current);
    if (!mount) return std::unexpected(mount.error());
    while (current != "/") {
        std::string parent = parentOf(current);
        auto above = mountOf(parent);
        if (!above) return std::unexpected(above.error());
        if (*above != *mount) break;
        current = std::move(parent);
    }
    return current;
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
    auto checked = checkedSpelledPath(path);
    if (!checked) return std::unexpected(checked.error());
    const std::string& p = *checked;
    if (p == "/") return std::unexpected(-EINVAL);
    auto slash = p.rfind('/');
    std::string name = p.substr(slash + 1);
    std::string folder = parentOf(p);
    int fd = openFolderFd(fs, folder);
    if (fd < 0) return std::unexpected(fd);
    return DirectoryHandle(UniqueFd(fs, fd), std::filesystem::path(folder), std::move(name));
}

std::expected<DirectoryHandle, int> DirectoryHandle::open(FileSystem& fs,
                                                          const std::filesystem::path& path) {
    auto checked = checkedSpelledPath(path);
    if (!checked) return std::unexpected(checked.error());
    int fd = openFolderFd(fs, *checked);
    if (fd < 0) return std::unexpected(fd);
    return DirectoryHandle(UniqueFd(fs, fd), std::filesystem::path(*checked), std::string());
}

}  // namespace velto::storage
