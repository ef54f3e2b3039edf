#pragma once

// Small helpers shared by the test binaries: temporary folders, child processes,
// running a piece of a test without root privileges, and the real file system.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::storage {
class FileSystem;
}

namespace velto::test {

// The real file system of the test binary, made once: what tests hand to the storage
// operations where no fault or crash is to be injected.
const std::shared_ptr<storage::FileSystem>& realFileSystem();

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable for the scope and restores
// the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes `contents` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& contents);
// The whole contents of `path`; fails the test when it cannot be read.
std::string readFile(const std::filesystem::path& path);

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a program (argv[0] is a path) with the given extra environment entries
// ("NAME=value") and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});

// Runs `body` in a forked child. Returns the child's exit status (128 + signal when
// killed). `body` returns the exit status to use. Only async-signal-safe work and
// plain system calls are sound in the child of a multi-threaded test.
int runInChild(const std::function<int()>& body);

// Runs `body` in a forked child that has dropped root privileges to an unprivileged
// user (nobody). Returns the child's exit status, or -1 when privileges cannot be
// dropped (the caller should skip the test). When the test already runs unprivileged,
// `body` runs in a child as it is.
int runUnprivileged(const std::function<int()>& body);

// The uid and gid the unprivileged child runs as.
uid_t unprivilegedUid();
gid_t unprivilegedGid();

}  // namespace velto::test
