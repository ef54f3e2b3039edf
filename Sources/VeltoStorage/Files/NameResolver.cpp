#include "VeltoStorage/Files/NameResolver.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::storage {

namespace {

constexpr std::size_t kListingBuffer = 32 * 1024;

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

}  // namespace

int NameResolver::forEachEntry(FileSystem& fs, int folderFd,
                               const std::function<void(std::string_view name)>& visit) {
    return forEachEntry(fs, folderFd,
                        [&visit](std::string_view name, unsigned char) { visit(name); });
}

int NameResolver::forEachEntry(
    FileSystem& fs, int folderFd,
    const std::function<void(std::string_view name, unsigned char type)>& visit) {
    std::vector<char> buffer(kListingBuffer);
    for (;;) {
        ssize_t got = fs.getdents64(folderFd, buffer.data(), buffer.size());
        if (got == -EINTR) continue;
        if (got < 0) return static_cast<int>(got);
        if (got == 0) return 0;
        for (ssize_t at = 0; at < got;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += record->d_reclen;
            std::string_view name(record->d_name);
            if (name == "." || name == "..") continue;
            visit(name, record->d_type);
        }
    }
}

std::expected<std::filesystem::path, NameResolver::Failure> NameResolver::resolve(
    const std::filesystem::path& path) const {
    const std::string& text = path.native();
    if (base::isAscii(text)) return path;
    std::string standardized = PathAlias::standardized(text);
    if (standardized.empty() || standardized.front() != '/') return path;
    auto resolved = resolveText(standardized);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return std::filesystem::path(std::move(*resolved));
}

std::expected<std::string, NameResolver::Failure> NameResolver::resolveText(
    const std::string& path) const {
    struct ::statx status {};
    int found =
        fs_->statx(AT_FDCWD, systemPath(path).c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
    // Present as spelled, or out of reach for a reason the caller's probe reports itself.
    if (found != -ENOENT || path == "/") return path;

    const std::string parent = parentOf(path);
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    std::string folder = parent;
    if (!base::isAscii(parent)) {
        auto resolved = resolveText(parent);
        if (!resolved) return resolved;
        folder = std::move(*resolved);
    }
    if (base::isAscii(name) || !base::isValidUtf8(name)) return joined(folder, name);

    int fd = openNoSymlinks(*fs_, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -EACCES) {
        return std::unexpected(Failure{Failure::Kind::unreadable, folder, EACCES});
    }
    // Missing, no folder or a link in the way: nothing can be found under another spelling.
    if (fd < 0) return joined(folder, name);
    UniqueFd owner(*fs_, fd);

    const std::string wanted = base::normalizeNFC(name);
    std::optional<std::string> match;
    std::optional<std::string> twin;
    int listed = forEachEntry(*fs_, fd, [&](std::string_view entry) {
        if (twin) return;
        if (entry != wanted) {
            if (base::isAscii(entry) || !base::isValidUtf8(entry)) return;
            if (base::normalizeNFC(entry) != wanted) return;
        }
        if (match) {
            twin = std::string(entry);
        } else {
            match = std::string(entry);
        }
    });
    if (listed < 0) return std::unexpected(Failure{Failure::Kind::unreadable, folder, -listed});
    if (twin) return std::unexpected(Failure{Failure::Kind::ambiguous, joined(folder, *twin), 0});
    return joined(folder, match ? std::string_view(*match) : name);
}

}  // namespace velto::storage
