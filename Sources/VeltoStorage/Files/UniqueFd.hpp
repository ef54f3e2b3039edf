#pragma once

// An owned file descriptor, closed on destruction.
//
// A descriptor opened through a FileSystem is closed through that same FileSystem, so a
// wrapper (fault injection, crash simulation, a trace) sees every close of what it opened;
// the file system must outlive the descriptor. Where the result of a close matters (a
// staged write reports a failed close), release the descriptor and close it explicitly.
//
// A descriptor made with a plain system call outside the storage layer's file system
// (code not yet moved onto it) is closed with close(2); its close result does not matter
// to anyone either way.

#include <unistd.h>

#include <utility>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage {

class UniqueFd {
public:
    UniqueFd() = default;
    UniqueFd(FileSystem& fileSystem, int fd) : fileSystem_(&fileSystem), fd_(fd) {}
    // Transitional: a descriptor from a plain system call, closed with close(2).
    explicit UniqueFd(int fd) : fd_(fd) {}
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
        if (fd_ >= 0) {
            if (fileSystem_ != nullptr) {
                fileSystem_->close(fd_);
            } else {
                ::close(fd_);
            }
        }
        fd_ = fd;
    }

private:
    FileSystem* fileSystem_ = nullptr;
    int fd_ = -1;
};

}  // namespace velto::storage
