#include "VeltoCore/Files/FileCopy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::UniqueFd;

constexpr std::string_view kLeaseName = "复制文件";
constexpr std::string_view kTemporaryPrefix = ".velto-copy-";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const base::Logger& logger() {
    static const base::Logger instance("Library");
    return instance;
}

[[noreturn]] void fail(int posixError, const std::string& path, base::FileOperation operation) {
    throw base::FileError::fromErrno(posixError, operation, path);
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

// Sets the permission bits and the access and modification times of a copy from its source.
void copyMetadata(int fd, const struct stat& source, const std::string& path) {
    if (::fchmod(fd, source.st_mode & 07777) != 0) fail(errno, path, base::FileOperation::write);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd, times) != 0) fail(errno, path, base::FileOperation::write);
}

void copyBytes(int in, int out, const std::string& path) {
    if (::ioctl(out, FICLONE, in) == 0) return;
    off_t inOffset = 0;
    off_t outOffset = 0;
    for (;;) {
        ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset, std::size_t{1} << 30, 0);
        if (copied > 0) continue;
        if (copied == 0) return;
        if (errno == EINTR) continue;
        // Volumes and kernels that cannot copy in the kernel fall back to plain reads and
        // writes, from where the kernel copy stopped.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            fail(errno, path, base::FileOperation::write);
        }
        break;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        ssize_t got = ::pread(in, buffer.data(), buffer.size(), inOffset);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno, path, base::FileOperation::read);
        }
        if (got == 0) return;
        inOffset += got;
        for (ssize_t done = 0; done < got;) {
            ssize_t wrote =
                ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                fail(errno, path, base::FileOperation::write);
            }
            done += wrote;
        }
    }
}

void copyFile(int sourceFd, const struct stat& status, int folderFd, const char* name,
              const std::string& path) {
    UniqueFd out(
        ::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail(errno, path, base::FileOperation::write);
    copyBytes(sourceFd, out.get(), path);
    copyMetadata(out.get(), status, path);
    if (::close(out.release()) != 0) fail(errno, path, base::FileOperation::write);
}

void copyLink(int sourceFolderFd, const char* name, const struct stat& status, int folderFd,
              const std::string& path) {
    std::vector<char> target(static_cast<std::size_t>(status.st_size) + 1);
    for (;;) {
        ssize_t length = ::readlinkat(sourceFolderFd, name, target.data(), target.size());
        if (length < 0) fail(errno, path, base::FileOperation::read);
        if (static_cast<std::size_t>(length) < target.size()) {
            target[static_cast<std::size_t>(length)] = '\0';
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlinkat(target.data(), folderFd, name) != 0) {
        fail(errno, path, base::FileOperation::write);
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::utimensat(folderFd, name, times, AT_SYMLINK_NOFOLLOW);
}

void copyFolder(int sourceFd, int targetFd, const std::string& sourcePath,
                const std::string& targetPath);

// Copies the item `name` of one open folder into another under the same name. Links are
// copied as links; nothing below the source is ever reached through one.
void copyItem(int sourceFolderFd, int targetFolderFd, const char* name,
              const std::string& sourcePath, const std::string& targetPath) {
    const std::string from = joined(sourcePath, name);
    const std::string to = joined(targetPath, name);
    struct stat status {};
    if (::fstatat(sourceFolderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(errno, from, base::FileOperation::read);
    }
    switch (status.st_mode & S_IFMT) {
        case S_IFREG: {
            UniqueFd in(
                ::openat(sourceFolderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!in) fail(errno, from, base::FileOperation::read);
            struct stat opened {};
            if (::fstat(in.get(), &opened) != 0) fail(errno, from, base::FileOperation::read);
            if (!S_ISREG(opened.st_mode)) fail(EAGAIN, from, base::FileOperation::read);
            copyFile(in.get(), opened, targetFolderFd, name, to);
            return;
        }
        case S_IFDIR: {
            UniqueFd in(::openat(sourceFolderFd, name, kDirectoryFlags));
            if (!in) fail(errno, from, base::FileOperation::read);
            if (::mkdirat(targetFolderFd, name, 0700) != 0) {
                fail(errno, to, base::FileOperation::write);
            }
            UniqueFd out(::openat(targetFolderFd, name, kDirectoryFlags));
            if (!out) fail(errno, to, base::FileOperation::write);
            copyFolder(in.get(), out.get(), from, to);
            copyMetadata(out.get(), status, to);
            return;
        }
        case S_IFLNK:
            copyLink(sourceFolderFd, name, status, targetFolderFd, to);
            return;
        case S_IFIFO:
            if (::mkfifoat(targetFolderFd, name, status.st_mode & 07777) != 0) {
                fail(errno, to, base::FileOperation::write);
            }
            return;
        default:
            // Devices and sockets cannot be copied as files.
            fail(EOPNOTSUPP, from, base::FileOperation::read);
    }
}

void copyFolder(int sourceFd, int targetFd, const std::string& sourcePath,
                const std::string& targetPath) {
    int listed = ::openat(sourceFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) fail(errno, sourcePath, base::FileOperation::read);
    DIR* folder = ::fdopendir(listed);
    if (folder == nullptr) {
        const int error = errno;
        ::close(listed);
        fail(error, sourcePath, base::FileOperation::read);
    }
    struct Closer {
        DIR* folder;
        ~Closer() { ::closedir(folder); }
    } closer{folder};
    for (;;) {
        errno = 0;
        const struct dirent* record = ::readdir(folder);
        if (record == nullptr) {
            if (errno != 0) fail(errno, sourcePath, base::FileOperation::read);
            return;
        }
        const std::string_view name(record->d_name);
        if (name == "." || name == "..") continue;
        copyItem(sourceFd, targetFd, record->d_name, sourcePath, targetPath);
    }
}

// Removes an item and everything below it without following links. Best effort: false
// when something could not be removed.
bool removeTree(int folderFd, const char* name) {
    struct stat status {};
    if (::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(status.st_mode)) return ::unlinkat(folderFd, name, 0) == 0;
    bool removed = true;
    {
        int fd = ::openat(folderFd, name, kDirectoryFlags);
        if (fd < 0) return false;
        DIR* folder = ::fdopendir(fd);
        if (folder == nullptr) {
            ::close(fd);
            return false;
        }
        std::vector<std::string> names;
        while (const struct dirent* record = ::readdir(folder)) {
            const std::string_view child(record->d_name);
            if (child != "." && child != "..") names.emplace_back(child);
        }
        for (const std::string& child : names)
            removed = removeTree(::dirfd(folder), child.c_str()) && removed;
        ::closedir(folder);
    }
    return ::unlinkat(folderFd, name, AT_REMOVEDIR) == 0 && removed;
}

bool isBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return path != "/";
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Copies the source to the temporary name inside the destination's folder.
void copyToTemporary(const fs::path& source, int folderFd, const std::string& temporary,
                     const std::string& temporaryPath) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) fail(errno, source.native(), base::FileOperation::read);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) fail(errno, source.native(), base::FileOperation::read);
    if (S_ISREG(status.st_mode)) {
        copyFile(in.get(), status, folderFd, temporary.c_str(), temporaryPath);
    } else if (S_ISDIR(status.st_mode)) {
        if (::mkdirat(folderFd, temporary.c_str(), 0700) != 0) {
            fail(errno, temporaryPath, base::FileOperation::write);
        }
        UniqueFd out(::openat(folderFd, temporary.c_str(), kDirectoryFlags));
        if (!out) fail(errno, temporaryPath, base::FileOperation::write);
        copyFolder(in.get(), out.get(), source.native(), temporaryPath);
        copyMetadata(out.get(), status, temporaryPath);
    } else {
        fail(EOPNOTSUPP, source.native(), base::FileOperation::read);
    }
}

// Puts the copy in place: swapped with an existing destination (whatever its type), which
// is then removed, or renamed to a free name.
void putInPlace(int folderFd, const std::string& temporary, const std::string& name,
                const std::string& destinationPath) {
    struct stat existing {};
    if (::fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail(errno, destinationPath, base::FileOperation::write);
        if (::renameat2(folderFd, temporary.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) !=
            0) {
            fail(errno, destinationPath, base::FileOperation::write);
        }
        return;
    }
    if (::renameat2(folderFd, temporary.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE) != 0) {
        // Volumes without the exchange still replace a file or an empty folder by a rename.
        if (errno != EINVAL ||
            ::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
            fail(errno, destinationPath, base::FileOperation::write);
        }
        return;
    }
    // The replaced item now has the temporary name.
    if (!removeTree(folderFd, temporary.c_str())) {
        logger().log(base::LogLevel::error, "could not remove the replaced copy {}",
                     base::priv(joined(fs::path(destinationPath).parent_path(), temporary)));
    }
}

void copyProper(const fs::path& source, const fs::path& destination) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw FileCopy::CopyError::missing(source);
        throw FileCopy::CopyError::failed(destination,
                                          FileErrorMessage::describe(base::FileError::fromErrno(
                                              errno, base::FileOperation::read, source.native())));
    }
    std::error_code failure;
    const fs::path realSource = fs::canonical(source, failure);
    if (failure) throw FileCopy::CopyError::missing(source);
    const fs::path realDestination = fs::weakly_canonical(destination, failure);
    if (failure || !realDestination.has_filename()) {
        const int error = failure ? failure.value() : EINVAL;
        throw FileCopy::CopyError::failed(
            destination, FileErrorMessage::describe(base::FileError::fromErrno(
                             error, base::FileOperation::write, destination.native())));
    }
    if (realSource == realDestination) throw FileCopy::CopyError::sameFile(destination);
    if (isBelow(realDestination.native(), realSource.native()) ||
        isBelow(realSource.native(), realDestination.native())) {
        throw FileCopy::CopyError::overlapping(destination);
    }

    const fs::path folder = realDestination.parent_path();
    const std::string name = realDestination.filename().native();
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) {
        throw FileCopy::CopyError::failed(destination,
                                          FileErrorMessage::describe(base::FileError::fromErrno(
                                              errno, base::FileOperation::write, folder.native())));
    }
    const std::string temporary =
        std::string(kTemporaryPrefix) + base::Uuid::random().uuidString() + "-" + name;
    const std::string temporaryPath = joined(folder.native(), temporary);
    try {
        copyToTemporary(realSource, folderFd.get(), temporary, temporaryPath);
        putInPlace(folderFd.get(), temporary, name, realDestination.native());
    } catch (const std::exception& error) {
        removeTree(folderFd.get(), temporary.c_str());
        throw FileCopy::CopyError::failed(destination, FileErrorMessage::describe(error));
    }
}

}  // namespace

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

void FileCopy::copy(const fs::path& source, const fs::path& destination, LibraryGate& gate) {
    OwnedLease held = gate.hold(kLeaseName);
    const std::optional<LibraryExclusive> exclusive = LibraryExclusive::current();
    const std::shared_ptr<LibraryLease> lease = held.handle();
    // The copy runs on a task of its own that carries the caller's access, so the gate
    // counts it as the caller's and a drain waits for it.
    auto task = base::Task<void>::detached([&source, &destination, &gate, exclusive, lease] {
        LibraryExclusive::withCurrent(exclusive, [&] {
            LibraryLease::withCurrent(lease, [&] {
                gate.withEntry(kLeaseName, [&] { copyProper(source, destination); });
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
