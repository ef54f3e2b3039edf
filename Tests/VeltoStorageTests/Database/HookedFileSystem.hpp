#pragma once

// The real file system with single calls replaceable, for injecting failures (EIO,
// EINTR, a refused close) into the lock and database code paths.

#include <functional>
#include <mutex>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage::testing {

class HookedFileSystem : public RealFileSystem {
public:
    // Each hook gets the real call as its last argument; unset hooks call it directly.
    std::function<int(int fd, int operation, const std::function<int()>& real)> onFlock;
    std::function<int(int fd, const std::function<int()>& real)> onClose;
    std::function<int(int fd, const std::function<int()>& real)> onFsync;
    std::function<int(int fd, const std::function<int()>& real)> onFdatasync;

    int flock(int fd, int operation) override {
        auto real = [&] { return RealFileSystem::flock(fd, operation); };
        return onFlock ? onFlock(fd, operation, real) : real();
    }
    int close(int fd) override {
        auto real = [&] { return RealFileSystem::close(fd); };
        return onClose ? onClose(fd, real) : real();
    }
    int fsync(int fd) override {
        auto real = [&] { return RealFileSystem::fsync(fd); };
        return onFsync ? onFsync(fd, real) : real();
    }
    int fdatasync(int fd) override {
        auto real = [&] { return RealFileSystem::fdatasync(fd); };
        return onFdatasync ? onFdatasync(fd, real) : real();
    }
};

}  // namespace velto::storage::testing
