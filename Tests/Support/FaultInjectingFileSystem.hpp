#pragma once

// The real file system, for tests: a hook sees every call (its kind, the name it acts on,
// its ordinal number) and may fail it, shorten it or change the disk before it runs; and a
// record of what is not yet durable lets a test simulate a power loss.
//
// Crash simulation, after LevelDB's fault-injection environment. Only what went through
// this file system is tracked; anything on disk before, or made by other means, counts as
// durable.
// - Data: for every file written (write, ftruncate, copy_file_range, FICLONE, or opened
//   with O_TRUNC) since its last fsync/fdatasync, the content it had at that sync (or
//   when first seen) is kept. A crash puts that content back, wherever the file's name
//   now is.
// - Names: every entry created (open with O_CREAT, mkdirat, mknodat, linkat, symlinkat), removed
//   (unlinkat) or renamed (renameat2) is pending until the folder holding it is synced;
//   a rename waits for both folders it touched. A crash undoes the pending changes,
//   newest first: a created name is removed (a folder with everything in it), a removed
//   name comes back with the content it had at its last sync (files, folders, links), a
//   rename is moved back and whatever it replaced comes back.
// Not simulated: permission bits, owners and times (they stay as last set); a partly
// written block (a write is lost or kept whole); names reached through a link that was
// swapped between the look-up and the call; writes through shared mappings. A file's data
// and a name are made durable independently, as on a file system that orders nothing.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::test {

enum class FsCall {
    openat2,
    openat,
    close,
    read,
    write,
    fsync,
    fdatasync,
    fchmod,
    futimens,
    fstatfs,
    statx,
    faccessat,
    renameat2,
    linkat,
    unlinkat,
    mkdirat,
    ficlone,
    copyFileRange,
    flock,
    getdents64,
    pread,
    readlinkat,
    symlinkat,
    fchmodat,
    utimensat,
    ftruncate,
    statfs,
    dupfd,
    fadvise,
    mknodat,
    lseek,
};

const char* fsCallName(FsCall call);

struct FsCallInfo {
    FsCall call;
    int index = 0;             // 1 for the first call seen
    std::string_view path;     // the name or path acted on ("" for descriptor calls)
    std::string_view newPath;  // renameat2, linkat
    int fd = -1;
    unsigned flags = 0;  // open, rename and unlink flags; the flock operation; lseek's whence
    size_t count = 0;    // read, write
};

class FaultInjectingFileSystem : public storage::RealFileSystem {
public:
    // 0: run the call. A negated errno: fail it with that, without running it (a close
    // still releases the descriptor). A positive value for read or write: pass at most
    // that many bytes on.
    using Hook = std::function<long(const FsCallInfo&)>;

    explicit FaultInjectingFileSystem(Hook hook = {});
    ~FaultInjectingFileSystem() override;

    void setHook(Hook hook);
    // "call path" of every call so far, in order.
    std::vector<std::string> calls() const;
    int count(FsCall call) const;
    void clear();

    // Undoes everything that is not durable, as a power loss would, and starts tracking
    // afresh. Throws std::logic_error when a file's durable content could not be read
    // when it was first written (the simulation would be wrong).
    void simulateCrash();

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

private:
    class Durability;

    long before(FsCallInfo info);
    int opened(int dirfd, const char* path, int flags, const std::function<int()>& call);

    mutable std::mutex mutex_;
    Hook hook_;
    std::vector<std::string> calls_;
    std::vector<FsCall> kinds_;
    std::unique_ptr<Durability> durability_;
};

}  // namespace velto::test
