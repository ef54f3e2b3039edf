#include "VeltoStorage/Files/FileSystem.hpp"

#include <dirent.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velto::storage {

namespace {

inline int result(int value) {
    return value < 0 ? -errno : value;
}
inline ssize_t result(ssize_t value) {
    return value < 0 ? -errno : value;
}

}  // namespace

int RealFileSystem::openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    if (flags & (O_CREAT | __O_TMPFILE)) how.mode = mode;
    how.resolve = resolve;
    return result(static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how)));
}

int RealFileSystem::openat(int dirfd, const char* path, int flags, mode_t mode) {
    return result(::openat(dirfd, path, flags, mode));
}

int RealFileSystem::close(int fd) {
    // Linux releases the descriptor even when close reports an error: never retry.
    return result(::close(fd));
}

ssize_t RealFileSystem::read(int fd, void* buffer, size_t count) {
    return result(::read(fd, buffer, count));
}

ssize_t RealFileSystem::write(int fd, const void* bytes, size_t count) {
    return result(::write(fd, bytes, count));
}

int RealFileSystem::fsync(int fd) {
    return result(::fsync(fd));
}
int RealFileSystem::fdatasync(int fd) {
    return result(::fdatasync(fd));
}
int RealFileSystem::fchmod(int fd, mode_t mode) {
    return result(::fchmod(fd, mode));
}

int RealFileSystem::futimens(int fd, const struct timespec times[2]) {
    return result(::futimens(fd, times));
}

int RealFileSystem::fstatfs(int fd, struct statfs* out) {
    return result(::fstatfs(fd, out));
}

int RealFileSystem::statx(int dirfd, const char* path, int flags, unsigned mask,
                          struct ::statx* out) {
    return result(::statx(dirfd, path, flags, mask, out));
}

int RealFileSystem::faccessat(int dirfd, const char* path, int mode, int flags) {
    return result(::faccessat(dirfd, path, mode, flags));
}

int RealFileSystem::renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                              unsigned flags) {
    return result(::renameat2(olddirfd, oldpath, newdirfd, newpath, flags));
}

int RealFileSystem::linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                           int flags) {
    return result(::linkat(olddirfd, oldpath, newdirfd, newpath, flags));
}

int RealFileSystem::unlinkat(int dirfd, const char* path, int flags) {
    return result(::unlinkat(dirfd, path, flags));
}

int RealFileSystem::mkdirat(int dirfd, const char* path, mode_t mode) {
    return result(::mkdirat(dirfd, path, mode));
}

int RealFileSystem::mknodat(int dirfd, const char* path, mode_t mode, dev_t device) {
    return result(::mknodat(dirfd, path, mode, device));
}

int RealFileSystem::ficlone(int destfd, int sourcefd) {
    return result(::ioctl(destfd, FICLONE, sourcefd));
}

ssize_t RealFileSystem::copyFileRange(int infd, off_t* inOffset, int outfd, off_t* outOffset,
                                      size_t count) {
    return result(::copy_file_range(infd, inOffset, outfd, outOffset, count, 0));
}

int RealFileSystem::flock(int fd, int operation) {
    return result(::flock(fd, operation));
}

ssize_t RealFileSystem::getdents64(int fd, void* buffer, size_t count) {
    return result(::getdents64(fd, buffer, count));
}

ssize_t RealFileSystem::pread(int fd, void* buffer, size_t count, off_t offset) {
    return result(::pread(fd, buffer, count, offset));
}

ssize_t RealFileSystem::readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
    return result(::readlinkat(dirfd, path, buffer, size));
}

int RealFileSystem::symlinkat(const char* target, int newdirfd, const char* linkpath) {
    return result(::symlinkat(target, newdirfd, linkpath));
}

int RealFileSystem::fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    return result(::fchmodat(dirfd, path, mode, flags));
}

int RealFileSystem::utimensat(int dirfd, const char* path, const struct timespec times[2],
                              int flags) {
    return result(::utimensat(dirfd, path, times, flags));
}

int RealFileSystem::ftruncate(int fd, off_t length) {
    return result(::ftruncate(fd, length));
}

int RealFileSystem::statfs(const char* path, struct statfs* out) {
    return result(::statfs(path, out));
}

int RealFileSystem::dupfd(int fd) {
    return result(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

int RealFileSystem::fadvise(int fd, off_t offset, off_t length, int advice) {
    // The one call that answers with the errno itself rather than -1.
    return -::posix_fadvise(fd, offset, length, advice);
}

off_t RealFileSystem::lseek(int fd, off_t offset, int whence) {
    const off_t position = ::lseek(fd, offset, whence);
    return position < 0 ? -errno : position;
}

int RealFileSystem::inotifyInit1(int flags) {
    return result(::inotify_init1(flags));
}

int RealFileSystem::inotifyAddWatch(int fd, const char* path, uint32_t mask) {
    return result(::inotify_add_watch(fd, path, mask));
}

int RealFileSystem::inotifyRmWatch(int fd, int wd) {
    return result(::inotify_rm_watch(fd, wd));
}

int RealFileSystem::eventfd(unsigned initial, int flags) {
    return result(::eventfd(initial, flags));
}

int RealFileSystem::poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    return result(::poll(fds, count, timeoutMs));
}

}  // namespace velto::storage
