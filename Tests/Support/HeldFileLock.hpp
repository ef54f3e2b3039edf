#pragma once

// A second process that holds the exclusive `flock` of a file (created when missing) until
// the holder is destroyed: another Velto with a library's journal open, as the kernel sees it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velto::test {

class HeldFileLock {
public:
    explicit HeldFileLock(const std::filesystem::path& file) {
        const std::string path = file.native();
        int ready[2] = {-1, -1};
        int release[2] = {-1, -1};
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only plain system calls: the test process may have threads.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // Not waiting: a lock this test already holds shows as not taken.
            const char answer = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            (void)!::write(ready[1], &answer, 1);
            char ignored = 0;
            (void)!::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = 0;
        if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) locked_ = answer == '1';
        ::close(ready[0]);
    }
    ~HeldFileLock() { letGo(); }
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;

    // Whether the other process holds the lock now.
    bool locked() const { return locked_; }

    // The other process lets the lock go and ends; nothing when it did already.
    void letGo() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        locked_ = false;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

}  // namespace velto::test
