#pragma once

// A real file system whose calls a test can fail, shorten, stop or interleave with changes
// of its own. Every call first goes to the hook, which sees its kind, the name it acts on
// and its ordinal number.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage::test {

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
};

inline const char* fsCallName(FsCall call) {
    static const char* const names[] = {
        "openat2",  "openat",   "close",   "read",          "write",     "fsync",     "fdatasync",
        "fchmod",   "futimens", "fstatfs", "statx",         "faccessat", "renameat2", "linkat",
        "unlinkat", "mkdirat",  "ficlone", "copyFileRange", "flock",
    };
    return names[static_cast<int>(call)];
}

struct FsCallInfo {
    FsCall call;
    int index = 0;             // 1 for the first call seen
    std::string_view path;     // the name or path acted on ("" for descriptor calls)
    std::string_view newPath;  // renameat2, linkat
    int fd = -1;
    unsigned flags = 0;  // open, rename and unlink flags
    size_t count = 0;    // read, write
};

class FaultInjectingFileSystem : public RealFileSystem {
public:
    // 0: run the call. A negated errno: fail it with that. A positive value for read or
    // write: pass at most that many bytes on.
    using Hook = std::function<long(const FsCallInfo&)>;

    explicit FaultInjectingFileSystem(Hook hook = {}) : hook_(std::move(hook)) {}

    void setHook(Hook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // "call path" of every call so far, in order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(FsCall call) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto c : kinds_)
            n += c == call;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        kinds_.clear();
    }

    int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) override {
        if (long r = before({FsCall::openat2, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
            return int(r);
        return RealFileSystem::openat2(dirfd, path, flags, mode, resolve);
    }
    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        if (long r = before({FsCall::openat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
            return int(r);
        return RealFileSystem::openat(dirfd, path, flags, mode);
    }
    int close(int fd) override {
        if (long r = before({FsCall::close, 0, {}, {}, fd}); r < 0) {
            RealFileSystem::close(fd);  // the descriptor is gone either way
            return int(r);
        }
        return RealFileSystem::close(fd);
    }
    ssize_t read(int fd, void* buffer, size_t count) override {
        long r = before({FsCall::read, 0, {}, {}, fd, 0, count});
        if (r < 0) return r;
        if (r > 0 && size_t(r) < count) count = size_t(r);
        return RealFileSystem::read(fd, buffer, count);
    }
    ssize_t write(int fd, const void* bytes, size_t count) override {
        long r = before({FsCall::write, 0, {}, {}, fd, 0, count});
        if (r < 0) return r;
        if (r > 0 && size_t(r) < count) count = size_t(r);
        return RealFileSystem::write(fd, bytes, count);
    }
    int fsync(int fd) override {
        if (long r = before({FsCall::fsync, 0, {}, {}, fd}); r < 0) return int(r);
        return RealFileSystem::fsync(fd);
    }
    int fdatasync(int fd) override {
        if (long r = before({FsCall::fdatasync, 0, {}, {}, fd}); r < 0) return int(r);
        return RealFileSystem::fdatasync(fd);
    }
    int fchmod(int fd, mode_t mode) override {
        if (long r = before({FsCall::fchmod, 0, {}, {}, fd}); r < 0) return int(r);
        return RealFileSystem::fchmod(fd, mode);
    }
    int futimens(int fd, const struct timespec times[2]) override {
        if (long r = before({FsCall::futimens, 0, {}, {}, fd}); r < 0) return int(r);
        return RealFileSystem::futimens(fd, times);
    }
    int fstatfs(int fd, struct statfs* out) override {
        if (long r = before({FsCall::fstatfs, 0, {}, {}, fd}); r < 0) return int(r);
        return RealFileSystem::fstatfs(fd, out);
    }
    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override {
        if (long r = before({FsCall::statx, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
            return int(r);
        return RealFileSystem::statx(dirfd, path, flags, mask, out);
    }
    int faccessat(int dirfd, const char* path, int mode, int flags) override {
        if (long r = before({FsCall::faccessat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
            return int(r);
        return RealFileSystem::faccessat(dirfd, path, mode, flags);
    }
    int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                  unsigned flags) override {
        if (long r = before({FsCall::renameat2, 0, oldpath, newpath, olddirfd, flags}); r < 0)
            return int(r);
        return RealFileSystem::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    }
    int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
               int flags) override {
        if (long r = before({FsCall::linkat, 0, oldpath, newpath, olddirfd, unsigned(flags)});
            r < 0)
            return int(r);
        return RealFileSystem::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    }
    int unlinkat(int dirfd, const char* path, int flags) override {
        if (long r = before({FsCall::unlinkat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
            return int(r);
        return RealFileSystem::unlinkat(dirfd, path, flags);
    }
    int mkdirat(int dirfd, const char* path, mode_t mode) override {
        if (long r = before({FsCall::mkdirat, 0, path, {}, dirfd}); r < 0) return int(r);
        return RealFileSystem::mkdirat(dirfd, path, mode);
    }
    int ficlone(int destfd, int sourcefd) override {
        if (long r = before({FsCall::ficlone, 0, {}, {}, destfd}); r < 0) return int(r);
        return RealFileSystem::ficlone(destfd, sourcefd);
    }
    ssize_t copyFileRange(int infd, off_t* inOffset, int outfd, off_t* outOffset,
                          size_t count) override {
        if (long r = before({FsCall::copyFileRange, 0, {}, {}, outfd, 0, count}); r < 0) return r;
        return RealFileSystem::copyFileRange(infd, inOffset, outfd, outOffset, count);
    }
    int flock(int fd, int operation) override {
        if (long r = before({FsCall::flock, 0, {}, {}, fd, unsigned(operation)}); r < 0)
            return int(r);
        return RealFileSystem::flock(fd, operation);
    }

private:
    long before(FsCallInfo info) {
        Hook hook;
        {
            std::lock_guard lock(mutex_);
            info.index = int(kinds_.size()) + 1;
            kinds_.push_back(info.call);
            calls_.push_back(std::string(fsCallName(info.call)) + " " + std::string(info.path));
            hook = hook_;
        }
        return hook ? hook(info) : 0;
    }

    mutable std::mutex mutex_;
    Hook hook_;
    std::vector<std::string> calls_;
    std::vector<FsCall> kinds_;
};

}  // namespace velto::storage::test
