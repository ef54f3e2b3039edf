#include "VeltoStorage/Paths/PathGuard.hpp"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

struct TrustedRoot {
    std::string spelled;  // standardised and unfolded, as callers write it
    std::string real;     // realpath at registration
};

std::shared_mutex rootsMutex;
std::vector<TrustedRoot> roots;

// The rest of `path` below `root` ("" for the root itself), or nothing.
std::optional<std::string> below(const std::string& path, const std::string& root) {
    if (root == "/")
        return path.size() > 1 ? std::optional(path.substr(1)) : std::optional(std::string());
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return std::nullopt;
    if (path.size() == root.size()) return std::string();
    if (path[root.size()] != '/') return std::nullopt;
    return path.substr(root.size() + 1);
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

}  // namespace

void PathGuard::requireNoSymlinks(const std::filesystem::path& url) {
    std::string current = systemPath(url);
    if (current.empty() || current.front() != '/') throw StorageError::io(url.string(), EINVAL);
    FileSystem& fs = *FileSystem::real();
    int fd = openNoSymlinks(fs, current, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        int closed = fs.close(fd);
        if (closed < 0) throw StorageError::io(url.string(), -closed);
        return;
    }
    if (isLinkRefusal(fd)) throw StorageError::symbolicLink(url.string());
    // The look-up stops at the first missing component or non-folder, having refused a
    // link on every component before it: the part that exists holds no link.
    if (fd == -ENOENT || fd == -ENOTDIR) return;
    throw StorageError::io(url.string(), -fd);
}

void PathGuard::validateTrashReceipt(const std::filesystem::path& location,
                                     const std::vector<std::filesystem::path>& receiptRoots,
                                     uint32_t uid) {
    const std::string& text = location.native();
    auto refuse = [&] { return StorageError::invalidTrashReceipt(text); };
    if (!location.is_absolute()) throw refuse();
    for (auto component : PathAlias::components(text)) {
        if (component == "..") throw refuse();
    }
    std::string standardized = PathAlias::standardized(text);
    if (standardized == "/") throw refuse();
    std::string parent = PathAlias::fold(parentOf(standardized));
    for (const auto& root : receiptRoots) {
        if (!root.is_absolute()) continue;
        std::string files = PathAlias::standardized(root.native());
        files = PathAlias::fold(files == "/" ? "/files" : files + "/files");
        if (base::canonicallyEqual(parent, files)) return;
    }
    auto pieces = PathAlias::components(parent);
    const std::string uidText = std::to_string(uid);
    size_t n = pieces.size();
    if (n >= 3 && pieces[n - 1] == "files" && pieces[n - 2] == uidText &&
        pieces[n - 3] == ".Trash") {
        return;
    }
    if (n >= 2 && pieces[n - 1] == "files" && pieces[n - 2] == ".Trash-" + uidText) return;
    throw refuse();
}

void PathGuard::trustRoot(const std::filesystem::path& root) {
    std::string spelled = systemPath(root);
    char buffer[PATH_MAX];
    if (::realpath(spelled.c_str(), buffer) == nullptr) {
        throw StorageError::io(root.string(), errno);
    }
    std::unique_lock lock(rootsMutex);
    for (const auto& existing : roots) {
        if (existing.spelled == spelled && existing.real == buffer) return;
    }
    roots.push_back({std::move(spelled), std::string(buffer)});
}

void PathGuard::forgetRoot(const std::filesystem::path& root) {
    std::string spelled = systemPath(root);
    std::unique_lock lock(rootsMutex);
    std::erase_if(roots,
                  [&](const TrustedRoot& r) { return r.spelled == spelled || r.real == spelled; });
}

std::optional<PathGuard::TrustedBase> PathGuard::trustedBase(const std::string& standardizedPath) {
    std::shared_lock lock(rootsMutex);
    std::optional<TrustedBase> best;
    size_t bestLength = 0;
    for (const auto& root : roots) {
        for (const std::string* spelling : {&root.spelled, &root.real}) {
            auto rest = below(standardizedPath, *spelling);
            if (rest && (!best || spelling->size() > bestLength)) {
                best = TrustedBase{root.real, *rest};
                bestLength = spelling->size();
            }
        }
    }
    return best;
}

}  // namespace velto::storage
