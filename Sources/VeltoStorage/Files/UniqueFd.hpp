#pragma once

// An owned file descriptor, closed on destruction.
//
// A descriptor is closed through the FileSystem that opened it, so a wrapper (fault
// injection, crash simulation, a trace) sees every close of what it opened; the file
// system must outlive the descriptor. Where the result of a close matters (a staged write
// reports a failed close), release the descriptor and close it explicitly.

#include <utility>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage {

class UniqueFd {
public:
    UniqueFd() = default;
    UniqueFd(FileSystem& fileSystem, int fd) : fileSystem_(&fileSystem), fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fileSystem_(std::exchange(other.fileSystem_, nullptr)),
          fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fileSystem_ = std::exchange(other.fileSystem_, nullptr);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (its close result is dropped) and holds `fd`, which
    // belongs to the same file system.
    void reset(int fd = -1) {
        if (fd_ >= 0) fileSystem_->close(fd_);
        fd_ = fd;
    }

private:
    FileSystem* fileSystem_ = nullptr;
    int fd_ = -1;
};

}  // namespace velto::storage
