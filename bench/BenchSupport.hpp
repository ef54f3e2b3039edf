#pragma once

// What the benchmark programs share: their real file system, a scratch folder, and plain
// file writing that aborts on failure (a benchmark has nobody to report an error to).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace velto::bench
