#include "VeltoCore/Files/FileCopy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/RealPath.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::FileSystem;

constexpr std::string_view kLeaseName = "复制文件";
constexpr std::string_view kTemporaryPrefix = ".velto-copy-";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned kStatusMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME;

const base::Logger& logger() {
    static const base::Logger instance("Library");
    return instance;
}

[[noreturn]] void fail(int posixError, const std::string& path, base::FileOperation operation) {
    throw base::FileError::fromErrno(posixError, operation, path);
}

// A descriptor opened through the file system and closed through it.
class Descriptor {
public:
    Descriptor(FileSystem& files, int fd) : fs_(files), fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) fs_.close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now, for the callers that must know whether the close failed.
    int close() { return fs_.close(std::exchange(fd_, -1)); }

private:
    FileSystem& fs_;
    int fd_;
};

std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

struct timespec toTimespec(const struct ::statx_timestamp& time) {
    return {static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
}

// Sets the permission bits and the access and modification times of a copy from its source.
void copyMetadata(FileSystem& files, int fd, const struct ::statx& source,
                  const std::string& path) {
    if (int rc = files.fchmod(fd, source.stx_mode & 07777); rc < 0) {
        fail(-rc, path, base::FileOperation::write);
    }
    const struct timespec times[2] = {toTimespec(source.stx_atime), toTimespec(source.stx_mtime)};
    if (int rc = files.futimens(fd, times); rc < 0) fail(-rc, path, base::FileOperation::write);
}

void copyBytes(FileSystem& files, int in, int out, const std::string& path) {
    if (files.ficlone(out, in) == 0) return;
    off_t inOffset = 0;
    off_t outOffset = 0;
    for (;;) {
        ssize_t copied = files.copyFileRange(in, &inOffset, out, &outOffset, std::size_t{1} << 30);
        if (copied > 0) continue;
        if (copied == 0) return;
        if (copied == -EINTR) continue;
        // Volumes and kernels that cannot copy in the kernel fall back to plain reads and
        // writes, from where the kernel copy stopped.
        if (copied != -EXDEV && copied != -EINVAL && copied != -ENOSYS && copied != -EOPNOTSUPP) {
            fail(static_cast<int>(-copied), path, base::FileOperation::write);
        }
        break;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        ssize_t got = files.pread(in, buffer.data(), buffer.size(), inOffset);
        if (got == -EINTR) continue;
        if (got < 0) fail(static_cast<int>(-got), path, base::FileOperation::read);
        if (got == 0) return;
        inOffset += got;
        for (ssize_t done = 0; done < got;) {
            ssize_t wrote =
                files.write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (wrote == -EINTR) continue;
            if (wrote < 0) fail(static_cast<int>(-wrote), path, base::FileOperation::write);
            done += wrote;
        }
    }
}

void copyFile(FileSystem& files, int sourceFd, const struct ::statx& status, int folderFd,
              const char* name, const std::string& path) {
    Descriptor out(files, files.openat(folderFd, name,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) fail(-out.get(), path, base::FileOperation::write);
    copyBytes(files, sourceFd, out.get(), path);
    copyMetadata(files, out.get(), status, path);
    if (int rc = out.close(); rc < 0) fail(-rc, path, base::FileOperation::write);
}

void copyLink(FileSystem& files, int sourceFolderFd, const char* name, const struct ::statx& status,
              int folderFd, const std::string& from, const std::string& to) {
    std::vector<char> target(static_cast<std::size_t>(status.stx_size) + 1);
    for (;;) {
        ssize_t length = files.readlinkat(sourceFolderFd, name, target.data(), target.size());
        if (length < 0) fail(static_cast<int>(-length), from, base::FileOperation::read);
        if (static_cast<std::size_t>(length) < target.size()) {
            target[static_cast<std::size_t>(length)] = '\0';
            break;
        }
        target.resize(target.size() * 2);
    }
    if (int rc = files.symlinkat(target.data(), folderFd, name); rc < 0) {
        fail(-rc, to, base::FileOperation::write);
    }
    const struct timespec times[2] = {toTimespec(status.stx_atime), toTimespec(status.stx_mtime)};
    if (int rc = files.utimensat(folderFd, name, times, AT_SYMLINK_NOFOLLOW); rc < 0) {
        fail(-rc, to, base::FileOperation::write);
    }
}

// The names in an open folder, "." and ".." left out, in the order the file system gives.
std::vector<std::string> namesIn(FileSystem& files, int folderFd, const std::string& path) {
    Descriptor listed(files, files.openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (listed.get() < 0) fail(-listed.get(), path, base::FileOperation::read);
    std::vector<std::string> names;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t got = files.getdents64(listed.get(), buffer.data(), buffer.size());
        if (got == -EINTR) continue;
        if (got < 0) fail(static_cast<int>(-got), path, base::FileOperation::read);
        if (got == 0) return names;
        for (ssize_t at = 0; at < got;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += record->d_reclen;
            const std::string_view name(record->d_name);
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }
}

void copyFolder(FileSystem& files, int sourceFd, int targetFd, const std::string& sourcePath,
                const std::string& targetPath);

// Copies the item `name` of one open folder into another under the same name. Links are
// copied as links; nothing below the source is ever reached through one.
void copyItem(FileSystem& files, int sourceFolderFd, int targetFolderFd, const char* name,
              const std::string& sourcePath, const std::string& targetPath) {
    const std::string from = joined(sourcePath, name);
    const std::string to = joined(targetPath, name);
    struct ::statx status {};
    if (int rc = files.statx(sourceFolderFd, name, AT_SYMLINK_NOFOLLOW, kStatusMask, &status);
        rc < 0) {
        fail(-rc, from, base::FileOperation::read);
    }
    switch (status.stx_mode & S_IFMT) {
        case S_IFREG: {
            Descriptor in(files, files.openat(sourceFolderFd, name,
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
            if (in.get() < 0) fail(-in.get(), from, base::FileOperation::read);
            struct ::statx opened {};
            if (int rc = files.statx(in.get(), "", AT_EMPTY_PATH, kStatusMask, &opened); rc < 0) {
                fail(-rc, from, base::FileOperation::read);
            }
            if (!S_ISREG(opened.stx_mode)) fail(EAGAIN, from, base::FileOperation::read);
            copyFile(files, in.get(), opened, targetFolderFd, name, to);
            return;
        }
        case S_IFDIR: {
            Descriptor in(files, files.openat(sourceFolderFd, name, kDirectoryFlags, 0));
            if (in.get() < 0) fail(-in.get(), from, base::FileOperation::read);
            if (int rc = files.mkdirat(targetFolderFd, name, 0700); rc < 0) {
                fail(-rc, to, base::FileOperation::write);
            }
            Descriptor out(files, files.openat(targetFolderFd, name, kDirectoryFlags, 0));
            if (out.get() < 0) fail(-out.get(), to, base::FileOperation::write);
            copyFolder(files, in.get(), out.get(), from, to);
            copyMetadata(files, out.get(), status, to);
            return;
        }
        case S_IFLNK:
            copyLink(files, sourceFolderFd, name, status, targetFolderFd, from, to);
            return;
        case S_IFIFO:
            if (int rc =
                    files.mknodat(targetFolderFd, name, S_IFIFO | (status.stx_mode & 07777), 0);
                rc < 0) {
                fail(-rc, to, base::FileOperation::write);
            }
            return;
        default:
            // Devices and sockets cannot be copied as files.
            fail(EOPNOTSUPP, from, base::FileOperation::read);
    }
}

void copyFolder(FileSystem& files, int sourceFd, int targetFd, const std::string& sourcePath,
                const std::string& targetPath) {
    for (const std::string& name : namesIn(files, sourceFd, sourcePath)) {
        copyItem(files, sourceFd, targetFd, name.c_str(), sourcePath, targetPath);
    }
}

// Removes an item and everything below it without following links. Best effort: false
// when something could not be removed.
bool removeTree(FileSystem& files, int folderFd, const char* name) {
    struct ::statx status {};
    if (int rc = files.statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status); rc < 0) {
        return rc == -ENOENT;
    }
    if (!S_ISDIR(status.stx_mode)) return files.unlinkat(folderFd, name, 0) == 0;
    bool removed = true;
    {
        Descriptor folder(files, files.openat(folderFd, name, kDirectoryFlags, 0));
        if (folder.get() < 0) return false;
        std::vector<std::string> names;
        try {
            names = namesIn(files, folder.get(), name);
        } catch (const base::FileError&) {
            return false;
        }
        for (const std::string& child : names)
            removed = removeTree(files, folder.get(), child.c_str()) && removed;
    }
    return files.unlinkat(folderFd, name, AT_REMOVEDIR) == 0 && removed;
}

bool isBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return path != "/";
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Copies the source to the temporary name inside the destination's folder.
void copyToTemporary(FileSystem& files, const fs::path& source, int folderFd,
                     const std::string& temporary, const std::string& temporaryPath) {
    Descriptor in(files, files.openat(AT_FDCWD, source.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (in.get() < 0) fail(-in.get(), source.native(), base::FileOperation::read);
    struct ::statx status {};
    if (int rc = files.statx(in.get(), "", AT_EMPTY_PATH, kStatusMask, &status); rc < 0) {
        fail(-rc, source.native(), base::FileOperation::read);
    }
    if (S_ISREG(status.stx_mode)) {
        copyFile(files, in.get(), status, folderFd, temporary.c_str(), temporaryPath);
    } else if (S_ISDIR(status.stx_mode)) {
        if (int rc = files.mkdirat(folderFd, temporary.c_str(), 0700); rc < 0) {
            fail(-rc, temporaryPath, base::FileOperation::write);
        }
        Descriptor out(files, files.openat(folderFd, temporary.c_str(), kDirectoryFlags, 0));
        if (out.get() < 0) fail(-out.get(), temporaryPath, base::FileOperation::write);
        copyFolder(files, in.get(), out.get(), source.native(), temporaryPath);
        copyMetadata(files, out.get(), status, temporaryPath);
    } else {
        fail(EOPNOTSUPP, source.native(), base::FileOperation::read);
    }
}

// Puts the copy in place under the destination's own name: swapped with whatever stands
// there (a link included, never what it points to), which is then removed, or renamed to
// a free name.
void putInPlace(FileSystem& files, int folderFd, const std::string& temporary,
                const std::string& name, const std::string& destinationPath) {
    struct ::statx existing {};
    int rc = files.statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &existing);
    if (rc < 0) {
        if (rc != -ENOENT) fail(-rc, destinationPath, base::FileOperation::write);
        rc = files.renameat2(folderFd, temporary.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE);
        if (rc < 0) fail(-rc, destinationPath, base::FileOperation::write);
        return;
    }
    rc = files.renameat2(folderFd, temporary.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE);
    if (rc < 0) {
        // Volumes without the exchange still replace a file or an empty folder by a rename.
        if (rc == -EINVAL)
            rc = files.renameat2(folderFd, temporary.c_str(), folderFd, name.c_str(), 0);
        if (rc < 0) fail(-rc, destinationPath, base::FileOperation::write);
        return;
    }
    // The replaced item now has the temporary name.
    if (!removeTree(files, folderFd, temporary.c_str())) {
        logger().log(base::LogLevel::error, "could not remove the replaced copy {}",
                     base::priv(joined(fs::path(destinationPath).parent_path(), temporary)));
    }
}

[[noreturn]] void failCopy(const fs::path& destination, int posixError, const std::string& path,
                           base::FileOperation operation) {
    throw FileCopy::CopyError::failed(
        destination,
        FileErrorMessage::describe(base::FileError::fromErrno(posixError, operation, path)));
}

void copyProper(FileSystem& files, const fs::path& source, const fs::path& destination) {
    struct ::statx status {};
    if (int rc = files.statx(AT_FDCWD, source.c_str(), 0, STATX_TYPE, &status); rc < 0) {
        if (rc == -ENOENT || rc == -ENOTDIR) throw FileCopy::CopyError::missing(source);
        failCopy(destination, -rc, source.native(), base::FileOperation::read);
    }
    // Links are resolved only to tell whether source and destination are one item or hold
    // each other; the copy then acts on the destination's own name in its own folder.
    const auto resolvedSource = storage::canonicalPath(files, source);
    if (!resolvedSource) throw FileCopy::CopyError::missing(source);
    const fs::path& realSource = *resolvedSource;
    const auto resolvedDestination = storage::weaklyCanonicalPath(files, destination);
    if (!resolvedDestination) {
        failCopy(destination, -resolvedDestination.error(), destination.native(),
                 base::FileOperation::write);
    }
    const fs::path& realDestination = *resolvedDestination;
    if (realSource == realDestination) throw FileCopy::CopyError::sameFile(destination);
    if (isBelow(realDestination.native(), realSource.native()) ||
        isBelow(realSource.native(), realDestination.native())) {
        throw FileCopy::CopyError::overlapping(destination);
    }

    auto folder = storage::DirectoryHandle::openParent(files, destination);
    if (!folder) {
        failCopy(destination, -folder.error(), destination.parent_path().native(),
                 base::FileOperation::write);
    }
    const std::string& name = folder->name();
    const std::string destinationPath = joined(folder->folder().native(), name);
    const std::string temporary =
        std::string(kTemporaryPrefix) + base::Uuid::random().uuidString() + "-" + name;
    const std::string temporaryPath = joined(folder->folder().native(), temporary);
    try {
        copyToTemporary(files, realSource, folder->fd(), temporary, temporaryPath);
        putInPlace(files, folder->fd(), temporary, name, destinationPath);
    } catch (const std::exception& error) {
        removeTree(files, folder->fd(), temporary.c_str());
        throw FileCopy::CopyError::failed(destination, FileErrorMessage::describe(error));
    }
}

}  // namespace

void FileCopy::copyFolder(const fs::path& source, const fs::path& destination, FileSystem& files) {
    Descriptor in(files,
                  storage::openNoSymlinks(files, source, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (in.get() < 0) fail(-in.get(), source.native(), base::FileOperation::read);
    struct ::statx status {};
    if (int rc = files.statx(in.get(), "", AT_EMPTY_PATH, kStatusMask, &status); rc < 0) {
        fail(-rc, source.native(), base::FileOperation::read);
    }
    auto folder = storage::DirectoryHandle::openParent(files, destination);
    if (!folder) {
        fail(-folder.error(), destination.parent_path().native(), base::FileOperation::write);
    }
    const std::string& name = folder->name();
    if (int rc = files.mkdirat(folder->fd(), name.c_str(), 0700); rc < 0) {
        fail(-rc, destination.native(), base::FileOperation::write);
    }
    Descriptor out(files, files.openat(folder->fd(), name.c_str(), kDirectoryFlags, 0));
    if (out.get() < 0) fail(-out.get(), destination.native(), base::FileOperation::write);
    ::velto::core::copyFolder(files, in.get(), out.get(), source.native(), destination.native());
    copyMetadata(files, out.get(), status, destination.native());
}

void FileCopy::removeItem(const fs::path& url, FileSystem& files) {
    auto folder = storage::DirectoryHandle::openParent(files, url);
    if (!folder) {
        if (folder.error() == -ENOENT) return;
        fail(-folder.error(), url.native(), base::FileOperation::write);
    }
    if (!removeTree(files, folder->fd(), folder->name().c_str())) {
        fail(EIO, url.native(), base::FileOperation::write);
    }
}

FileCopy::CopyError::CopyError(Kind kind, fs::path url, std::string underlying)
    : base::Error(""), kind_(kind), url_(std::move(url)), underlying_(std::move(underlying)) {
    static constexpr const char* names[] = {"missing", "sameFile", "overlapping", "failed"};
    std::string description =
        std::string("FileCopy.CopyError.") + names[static_cast<int>(kind_)] + "(" + url_.native();
    if (!underlying_.empty()) description += ", " + underlying_;
    setDescription(description + ")");
}

FileCopy::CopyError FileCopy::CopyError::missing(fs::path source) {
    return CopyError(Kind::missing, std::move(source), {});
}
FileCopy::CopyError FileCopy::CopyError::sameFile(fs::path destination) {
    return CopyError(Kind::sameFile, std::move(destination), {});
}
FileCopy::CopyError FileCopy::CopyError::overlapping(fs::path destination) {
    return CopyError(Kind::overlapping, std::move(destination), {});
}
FileCopy::CopyError FileCopy::CopyError::failed(fs::path destination, std::string underlying) {
    return CopyError(Kind::failed, std::move(destination), std::move(underlying));
}

void FileCopy::copy(const fs::path& source, const fs::path& destination, LibraryGate& gate,
                    FileSystem& files) {
    OwnedLease held = gate.hold(kLeaseName);
    const std::optional<LibraryExclusive> exclusive = LibraryExclusive::current();
    const std::shared_ptr<LibraryLease> lease = held.handle();
    // The copy runs on a task of its own that carries the caller's access, so the gate
    // counts it as the caller's and a drain waits for it.
    auto task =
        base::Task<void>::detached([&source, &destination, &gate, &files, exclusive, lease] {
            LibraryExclusive::withCurrent(exclusive, [&] {
                LibraryLease::withCurrent(lease, [&] {
                    gate.withEntry(kLeaseName, [&] { copyProper(files, source, destination); });
                });
            });
        });
    try {
        task.get();
    } catch (...) {
        held.end();
        throw;
    }
    held.end();
}

}  // namespace velto::core
