#include "VeltoStorage/Files/NameResolver.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::storage {

namespace {

constexpr std::size_t kListingBuffer = 32 * 1024;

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
    const std::filesystem::path& path, Listings* listings) const {
    const std::string& text = path.native();
    if (base::isAscii(text)) return path;
    const std::string standardized = PathAlias::standardized(text);
    if (standardized.empty() || standardized.front() != '/') return path;

    std::string resolved = "/";
    // Whether the folder `resolved` may exist: once a component is known missing or out of
    // reach, nothing below it is looked for.
    bool reachable = true;
    for (std::size_t start = 1; start < standardized.size();) {
        std::size_t slash = standardized.find('/', start);
        if (slash == std::string::npos) slash = standardized.size();
        const std::string_view name(standardized.data() + start, slash - start);
        start = slash + 1;
        std::optional<std::string> spelled;
        if (reachable && !name.empty()) {
            auto found = lookUp(resolved, name, listings);
            if (!found) return std::unexpected(std::move(found.error()));
            if (found->twin) {
                return std::unexpected(
                    Failure{Failure::Kind::ambiguous, joined(resolved, *found->twin), 0});
            }
            if (found->unreachable || found->absent) reachable = false;
            spelled = std::move(found->name);
        }
        resolved = joined(resolved, spelled ? std::string_view(*spelled) : name);
    }
    return std::filesystem::path(std::move(resolved));
}

std::expected<NameResolver::Found, NameResolver::Failure> NameResolver::lookUp(
    const std::string& folder, std::string_view name, Listings* listings) const {
    // Not text: nothing else can spell it.
    if (!base::isValidUtf8(name)) return Found{};
    const bool ascii = base::isAscii(name);
    auto fromListing = [&](const std::unordered_map<std::string, Listings::Spelling>& entries) {
        Found found;
        const auto it = entries.find(ascii ? std::string(name) : base::normalizeNFC(name));
        if (it == entries.end()) {
            found.absent = true;
        } else {
            found.name = it->second.name;
            found.twin = it->second.twin;
        }
        return found;
    };
    if (listings) {
        const auto it = listings->folders_.find(folder);
        if (it != listings->folders_.end()) return fromListing(it->second);
    }
    if (ascii) return Found{};

    const int fd = openNoSymlinks(*fs_, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -EACCES) {
        struct ::statx status {};
        const int exact = fs_->statx(AT_FDCWD, systemPath(joined(folder, name)).c_str(),
                                     AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
        if (exact != -ENOENT) return Found{};
        return std::unexpected(Failure{Failure::Kind::unreadable, folder, EACCES});
    }
    // Missing, no folder or a link in the way: nothing can be found under another spelling.
    if (fd < 0) return Found{.unreachable = true};
    UniqueFd owner(*fs_, fd);

    if (listings) {
        std::unordered_map<std::string, Listings::Spelling> entries;
        const int listed = forEachEntry(*fs_, fd, [&](std::string_view entry) {
            std::string key;
            if (base::isAscii(entry)) {
                key = entry;
            } else if (base::isValidUtf8(entry)) {
                key = base::normalizeNFC(entry);
            } else {
                return;
            }
            auto [it, added] = entries.try_emplace(std::move(key));
            if (added) {
                it->second.name = entry;
            } else if (!it->second.twin) {
                it->second.twin = std::string(entry);
            }
        });
        if (listed < 0) return std::unexpected(Failure{Failure::Kind::unreadable, folder, -listed});
        return fromListing(listings->folders_.emplace(folder, std::move(entries)).first->second);
    }

    const std::string wanted = base::normalizeNFC(name);
    Found found;
    const int listed = forEachEntry(*fs_, fd, [&](std::string_view entry) {
        if (found.twin) return;
        // Most names are stored composed already: only the others need normalising.
        if (entry != wanted && (base::isNFC(entry) || base::normalizeNFC(entry) != wanted)) return;
        if (found.name) {
            found.twin = std::string(entry);
        } else {
            found.name = std::string(entry);
        }
    });
    if (listed < 0) return std::unexpected(Failure{Failure::Kind::unreadable, folder, -listed});
    found.absent = !found.name;
    return found;
}

}  // namespace velto::storage
