#pragma once

// What the benchmark programs share: their real file system, a scratch folder, plain file
// writing that aborts on failure (a benchmark has nobody to report an error to), the peer
// commands they are measured against, and the report of each run as a multiple of its peer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::bench {

// The program's real file system, made once.
inline const std::shared_ptr<storage::FileSystem>& realFileSystem() {
    static const std::shared_ptr<storage::FileSystem> instance =
        std::make_shared<storage::RealFileSystem>();
    return instance;
}

// A new folder "velto-<name>-XXXXXX" in $VELTO_BENCH_DIR, else $TMPDIR, else /tmp.
inline std::filesystem::path scratchFolder(std::string_view name) {
    const char* base = std::getenv("VELTO_BENCH_DIR");
    if (!base || !*base) base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/velto-" + std::string(name) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
}

// Whether `flag` is among the arguments; it is taken out of them, so that the benchmark
// library never sees an option it does not know.
inline bool takeFlag(int& argc, char** argv, std::string_view flag) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (flag == argv[i]) {
            found = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return found;
}

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline void writeFile(const std::filesystem::path& file, const char* bytes, std::size_t count) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n <= 0) std::abort();
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
    writeFile(file, bytes.data(), bytes.size());
}

// Runs `arguments` (the program looked up on PATH) with its output going to /dev/null and
// answers its wait status; nothing when it could not be started.
inline std::optional<int> runPeer(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Runs `arguments` and counts the lines it writes, reading them as a caller of it would.
// Aborts when it cannot be started or does not exit with 0.
inline std::int64_t runPeerCountingLines(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::int64_t lines = 0;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i)
            lines += chunk[i] == '\n';
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return lines;
}

// Prints the table, then each run whose name begins with one of the given prefixes as a
// multiple of the peer run's time, as "<label>: <ratio>x <peer label>" (the run's own name
// when the label is empty).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Ratio {
        std::string prefix;
        std::string label;
    };

    RatioReporter(std::string peerRun, std::string peerLabel, std::vector<Ratio> ratios)
        : peerRun_(std::move(peerRun)),
          peerLabel_(std::move(peerLabel)),
          ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        auto peer = times_.find(peerRun_);
        if (peer == times_.end()) return;
        for (const Ratio& ratio : ratios_) {
            for (const auto& [name, time] : times_) {
                if (name.rfind(ratio.prefix, 0) != 0) continue;
                fmt::print("{}: {:.2f}x {}\n", ratio.label.empty() ? name : ratio.label,
                           time / peer->second, peerLabel_);
            }
        }
    }

private:
    std::string peerRun_;
    std::string peerLabel_;
    std::vector<Ratio> ratios_;
    std::map<std::string, double> times_;
};

}  // namespace velto::bench
