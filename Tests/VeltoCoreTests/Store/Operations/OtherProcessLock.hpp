#pragma once

// Another process that holds the exclusive lock on a file until it is let go.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velto::core::storetest {

class OtherProcessLock {
public:
    explicit OtherProcessLock(const std::filesystem::path& file) {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
        const std::string path = file.native();
        child_ = ::fork();
        if (child_ == 0) {
            // Only plain system calls from here on: the test binary has other threads.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        char locked = 0;
        EXPECT_EQ(::read(ready[0], &locked, 1), 1);
        locked_ = locked == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~OtherProcessLock() { letGo(); }
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;

    bool locked() const { return locked_; }

    void letGo() {
        if (child_ <= 0) return;
        (void)!::write(release_[1], "x", 1);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        ::close(release_[0]);
        ::close(release_[1]);
    }

private:
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

}  // namespace velto::core::storetest
