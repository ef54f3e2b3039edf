#pragma once

// Child processes of the crash harness: this test binary started again with one test that
// plays a role (run, abort, crash, recover) on worlds the parent names in its environment.
// A child reads VELTO_JOURNAL_SYNC=1 when it starts, so its journal syncs for real; the
// parent's GoogleTest sharding is not passed on, or the child might find its test in another
// shard.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace velto::core::harness {

// The descriptor on which a child tells the parent it reached the hook point asked for.
inline constexpr int kReadyDescriptor = 200;
inline constexpr const char* kChildFilter = "--gtest_filter=HarnessChild.DISABLED_Role";

struct HarnessChildProcess {
    pid_t pid = -1;
    // The read end of the readiness pipe; -1 when none was asked for.
    int ready = -1;
};

inline HarnessChildProcess spawnHarnessChild(const std::filesystem::path& log,
                                             const std::vector<std::string>& settings,
                                             bool readiness, const char* filter = kChildFilter) {
    static const std::vector<std::string_view> dropped = {
        "GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_OUTPUT=", "VELTO_JOURNAL_SYNC=",
        "VELTO_HARNESS_"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool keep = true;
        for (std::string_view prefix : dropped)
            keep = keep && !text.starts_with(prefix);
        if (keep) environment.emplace_back(text);
    }
    environment.emplace_back("VELTO_JOURNAL_SYNC=1");
    environment.insert(environment.end(), settings.begin(), settings.end());

    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> arguments = {self, "--gtest_also_run_disabled_tests", filter};
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipe[2] = {-1, -1};
    if (readiness && ::pipe2(pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (readiness) posix_spawn_file_actions_adddup2(&actions, pipe[1], kReadyDescriptor);
    HarnessChildProcess child;
    const int rc =
        ::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (readiness) ::close(pipe[1]);
    if (rc != 0) {
        if (readiness) ::close(pipe[0]);
        throw std::system_error(rc, std::generic_category(), "posix_spawn");
    }
    child.ready = readiness ? pipe[0] : -1;
    return child;
}

// How long a child may take before the harness takes it for hung, kills it and says so.
inline constexpr std::chrono::seconds kChildLimit{300};

// The child's exit status, or 128 + the signal that ended it; a child still running after
// kChildLimit is killed and reported as -1.
inline int waitHarnessChild(HarnessChildProcess& child) {
    if (child.ready >= 0) {
        ::close(child.ready);
        child.ready = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Blocks until the child signals readiness; false when it ended without doing so, or did not
// get there within kChildLimit.
inline bool awaitReadiness(const HarnessChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct ::pollfd wait {
            child.ready, POLLIN, 0
        };
        const int rc = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char byte = 0;
        const ssize_t got = ::read(child.ready, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 1;
    }
}

// In a child: tells the parent it is ready.
inline void signalReadiness() {
    const char byte = 'x';
    while (::write(kReadyDescriptor, &byte, 1) < 0 && errno == EINTR) {
    }
}

inline std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace velto::core::harness
