#pragma once

// The one door through which the storage layer reaches the file system.
//
// Every durable operation (staged writes, renames, removals, folder changes, syncs, locks)
// makes its system calls through a `FileSystem`, taken from its `StorageEnvironment`, so a
// test can put a wrapper in its place that fails a chosen call (ENOSPC, EIO), stops the
// process at a chosen step, or changes the disk between two steps.
//
// Every function returns a value >= 0 on success and the negated errno on failure (never
// -1 with errno): errno does not survive a wrapper that does work of its own. Nothing is
// retried here; callers repeat calls interrupted by a signal (-EINTR) themselves. Every
// int-returning helper of the storage layer keeps that convention; a positive errno only
// appears inside an error value (StorageError::io and ::unconfirmed).
//
// The real file system is made once, at the top (the program, a test), and handed down:
// every storage operation takes it from its caller, directly or in the StorageEnvironment
// it is given.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>

namespace velto::storage {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // openat2(2) with the given open flags, creation mode and RESOLVE_* flags.
    virtual int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) = 0;
    virtual int openat(int dirfd, const char* path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t write(int fd, const void* bytes, size_t count) = 0;
    virtual int fsync(int fd) = 0;
    virtual int fdatasync(int fd) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int futimens(int fd, const struct timespec times[2]) = 0;
    virtual int fstatfs(int fd, struct statfs* out) = 0;
    // statx(2); with AT_EMPTY_PATH and "" it examines `dirfd` itself.
    virtual int statx(int dirfd, const char* path, int flags, unsigned mask,
                      struct ::statx* out) = 0;
    virtual int faccessat(int dirfd, const char* path, int mode, int flags) = 0;
    virtual int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                          unsigned flags) = 0;
    virtual int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                       int flags) = 0;
    virtual int unlinkat(int dirfd, const char* path, int flags) = 0;
    virtual int mkdirat(int dirfd, const char* path, mode_t mode) = 0;
    // mknodat(2): a FIFO (S_IFIFO in `mode`) or another special file.
    virtual int mknodat(int dirfd, const char* path, mode_t mode, dev_t device) = 0;
    // ioctl(dest, FICLONE, source): a copy-on-write clone of a whole file.
    virtual int ficlone(int destfd, int sourcefd) = 0;
    // copy_file_range(2) with explicit offsets (the descriptors' own offsets stay put).
    virtual ssize_t copyFileRange(int infd, off_t* inOffset, int outfd, off_t* outOffset,
                                  size_t count) = 0;
    virtual int flock(int fd, int operation) = 0;
    // getdents64(2): fills `buffer` with `struct linux_dirent64` records; 0 at the end.
    virtual ssize_t getdents64(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t pread(int fd, void* buffer, size_t count, off_t offset) = 0;
    virtual ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) = 0;
    virtual int symlinkat(const char* target, int newdirfd, const char* linkpath) = 0;
    virtual int fchmodat(int dirfd, const char* path, mode_t mode, int flags) = 0;
    virtual int utimensat(int dirfd, const char* path, const struct timespec times[2],
                          int flags) = 0;
    virtual int ftruncate(int fd, off_t length) = 0;
    // statfs(2) of a path (following links); the volume's type and flags.
    virtual int statfs(const char* path, struct statfs* out) = 0;
    // fcntl(fd, F_DUPFD_CLOEXEC, 0): a second descriptor of the same open file.
    virtual int dupfd(int fd) = 0;
    // posix_fadvise(2): a hint about how a file will be read.
    virtual int fadvise(int fd, off_t offset, off_t length, int advice) = 0;
    // lseek(2): the new offset; with SEEK_DATA and SEEK_HOLE, where the next data or hole of
    // a sparse file starts (-ENXIO past the last data).
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    // inotify(7): a new instance (IN_NONBLOCK, IN_CLOEXEC in `flags`), a watch added to it
    // (the watch descriptor), and a watch removed. The events are read with `read`.
    virtual int inotifyInit1(int flags) = 0;
    virtual int inotifyAddWatch(int fd, const char* path, uint32_t mask) = 0;
    virtual int inotifyRmWatch(int fd, int wd) = 0;
    // eventfd(2): a counter descriptor, written and read 8 bytes at a time.
    virtual int eventfd(unsigned initial, int flags) = 0;
    // poll(2): how many descriptors are ready, 0 after the timeout (milliseconds, -1 for none).
    virtual int poll(struct pollfd* fds, nfds_t count, int timeoutMs) = 0;
};

// Plain system calls. Tests derive from it to wrap single calls.
class RealFileSystem : public FileSystem {
public:
    int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) override;
    int openat(int dirfd, const char* path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    ssize_t write(int fd, const void* bytes, size_t count) override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int fchmod(int fd, mode_t mode) override;
    int futimens(int fd, const struct timespec times[2]) override;
    int fstatfs(int fd, struct statfs* out) override;
    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override;
    int faccessat(int dirfd, const char* path, int mode, int flags) override;
    int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                  unsigned flags) override;
    int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
               int flags) override;
    int unlinkat(int dirfd, const char* path, int flags) override;
    int mkdirat(int dirfd, const char* path, mode_t mode) override;
    int mknodat(int dirfd, const char* path, mode_t mode, dev_t device) override;
    int ficlone(int destfd, int sourcefd) override;
    ssize_t copyFileRange(int infd, off_t* inOffset, int outfd, off_t* outOffset,
                          size_t count) override;
    int flock(int fd, int operation) override;
    ssize_t getdents64(int fd, void* buffer, size_t count) override;
    ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override;
    ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) override;
    int symlinkat(const char* target, int newdirfd, const char* linkpath) override;
    int fchmodat(int dirfd, const char* path, mode_t mode, int flags) override;
    int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) override;
    int ftruncate(int fd, off_t length) override;
    int statfs(const char* path, struct statfs* out) override;
    int dupfd(int fd) override;
    int fadvise(int fd, off_t offset, off_t length, int advice) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int inotifyInit1(int flags) override;
    int inotifyAddWatch(int fd, const char* path, uint32_t mask) override;
    int inotifyRmWatch(int fd, int wd) override;
    int eventfd(unsigned initial, int flags) override;
    int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override;
};

}  // namespace velto::storage
