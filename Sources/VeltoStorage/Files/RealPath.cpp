#include "VeltoStorage/Files/RealPath.hpp"

#include <fcntl.h>

#include <cerrno>

#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage {

namespace {

// A path-only descriptor of `path`, every link on it followed.
int openPathOnly(FileSystem& fs, const std::filesystem::path& path) {
    int fd;
    do {
        fd = fs.openat(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0);
    } while (fd == -EINTR);
    return fd;
}

}  // namespace

std::expected<std::string, int> realPathOf(FileSystem& fs, int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = fs.readlinkat(AT_FDCWD, link.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::unexpected(static_cast<int>(length));
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            break;
        }
        // Cut short: the whole answer may be longer than the buffer.
        buffer.resize(buffer.size() * 2);
    }
    if (buffer.empty() || buffer.front() != '/') return std::unexpected(-ENOENT);
    return buffer;
}

std::expected<std::filesystem::path, int> canonicalPath(FileSystem& fs,
                                                        const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(-ENOENT);
    const int fd = openPathOnly(fs, path);
    if (fd < 0) return std::unexpected(fd);
    UniqueFd owned(fs, fd);
    auto real = realPathOf(fs, fd);
    if (!real) return std::unexpected(real.error());
    return std::filesystem::path(std::move(*real));
}

std::expected<std::filesystem::path, int> weaklyCanonicalPath(FileSystem& fs,
                                                              const std::filesystem::path& path) {
    std::filesystem::path existing;
    UniqueFd deepest;
    auto rest = path.begin();
    for (; rest != path.end(); ++rest) {
        std::filesystem::path longer = existing / *rest;
        const int fd = openPathOnly(fs, longer);
        if (fd == -ENOENT || fd == -ENOTDIR) break;
        if (fd < 0) return std::unexpected(fd);
        deepest = UniqueFd(fs, fd);
        existing = std::move(longer);
    }
    std::filesystem::path result;
    if (deepest) {
        auto real = realPathOf(fs, deepest.get());
        if (!real) return std::unexpected(real.error());
        result = std::move(*real);
    }
    for (; rest != path.end(); ++rest)
        result /= *rest;
    return result.lexically_normal();
}

}  // namespace velto::storage
