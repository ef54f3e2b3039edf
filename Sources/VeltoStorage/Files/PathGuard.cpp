#include "VeltoStorage/Files/PathGuard.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/RealPath.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

struct Registered {
    std::string spelled;
    std::string real;
    std::weak_ptr<const TrustedRoot> root;
};

// Look-ups take the shared lock; a root's destructor takes the exclusive one, so no
// handle may be dropped while it is held.
std::shared_mutex registryMutex;
std::vector<Registered> registry;

// The registrations of `trustRoot`, kept apart so that dropping them never happens under
// the registry's lock.
std::mutex pinsMutex;
std::vector<std::shared_ptr<const TrustedRoot>> pins;

// The rest of `path` below `root` ("" for the root itself), or nothing.
std::optional<std::string> below(std::string_view path, const std::string& root) {
    if (root == "/") {
        return path.size() > 1 ? std::optional(std::string(path.substr(1)))
                               : std::optional(std::string());
    }
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return std::nullopt;
    if (path.size() == root.size()) return std::string();
    if (path[root.size()] != '/') return std::nullopt;
    return std::string(path.substr(root.size() + 1));
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& relative) {
    if (relative.empty()) return folder;
    return folder == "/" ? "/" + relative : folder + "/" + relative;
}

}  // namespace

TrustedRoot::~TrustedRoot() {
    std::unique_lock lock(registryMutex);
    std::erase_if(registry, [](const Registered& entry) { return entry.root.expired(); });
}

void PathGuard::requireNoSymlinks(FileSystem& fs, const std::filesystem::path& url) {
    // A ".." is refused here, never resolved as text.
    std::string current = spelledPath(url);
    if (current.empty() || current.front() != '/') throw StorageError::io(url.string(), EINVAL);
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
                                     uint32_t uid, FileSystem& fs) {
    const std::string& text = location.native();
    auto refuse = [&] { return StorageError::invalidTrashReceipt(text); };
    if (!location.is_absolute() || hasParentComponent(text)) throw refuse();
    std::string standardized = PathAlias::standardized(text);
    if (standardized == "/") throw refuse();
    const std::string parent = PathAlias::fold(parentOf(standardized));
    for (const auto& root : receiptRoots) {
        if (!root.is_absolute()) continue;
        std::string files = PathAlias::standardized(root.native());
        files = PathAlias::fold(files == "/" ? "/files" : files + "/files");
        if (base::canonicallyEqual(parent, files)) return;
    }

    // A per-volume trash counts only at the top of the volume that holds it: a folder of
    // that name anywhere else is one anybody who can write there could have made.
    auto pieces = PathAlias::components(parent);
    const std::string uidText = std::to_string(uid);
    const size_t n = pieces.size();
    size_t trashDepth = 0;
    if (n >= 3 && pieces[n - 1] == "files" && pieces[n - 2] == uidText &&
        pieces[n - 3] == ".Trash") {
        trashDepth = 3;
    } else if (n >= 2 && pieces[n - 1] == "files" && pieces[n - 2] == ".Trash-" + uidText) {
        trashDepth = 2;
    } else {
        throw refuse();
    }
    std::string top = "/";
    for (size_t i = 0; i + trashDepth < n; ++i) {
        top = joined(top, std::string(pieces[i]));
    }
    auto found = volumeTop(fs, PathAlias::unfold(parent));
    if (!found) throw refuse();
    const std::string expected = realSpelling(PathAlias::unfold(top));
    if (!base::canonicallyEqual(PathAlias::fold(*found), PathAlias::fold(expected))) {
        throw refuse();
    }
}

std::shared_ptr<const TrustedRoot> PathGuard::registerRoot(std::shared_ptr<FileSystem> fs,
                                                           UniqueFd fd,
                                                           std::optional<std::string> spelled,
                                                           const std::filesystem::path& asked) {
    // Where the kernel found the folder; as spelled when that cannot be said.
    std::string real = realPathOf(*fs, fd.get()).value_or(spelled.value_or(std::string()));
    if (real.empty()) throw StorageError::invalidRelativePath(asked.string());
    std::string spelling = spelled.value_or(real);
    auto handle = std::make_shared<const TrustedRoot>(TrustedRoot::Key(), std::move(fs),
                                                      fd.release(), spelling, real);
    std::unique_lock lock(registryMutex);
    registry.push_back({std::move(spelling), std::move(real), handle});
    return handle;
}

namespace {

// The components of an absolute path as written, without empty and "." ones: ".." stays,
// for the kernel to resolve.
std::vector<std::string> writtenComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::shared_ptr<const TrustedRoot> PathGuard::openRoot(std::shared_ptr<FileSystem> fs,
                                                       const std::filesystem::path& root) {
    if (!root.is_absolute()) throw StorageError::io(root.string(), EINVAL);
    // A ".." above a root is the kernel's to resolve, like a link there; the root is then
    // known only by where the kernel found it.
    const bool dotted = hasParentComponent(root.native());
    const std::string text = dotted ? root.native() : spelledPath(root);
    int fd = fs->openat(AT_FDCWD, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) throw StorageError::io(root.string(), -fd);
    UniqueFd owned(*fs, fd);
    return registerRoot(std::move(fs), std::move(owned),
                        dotted ? std::nullopt : std::optional(text), root);
}

PathGuard::TrustedBase PathGuard::openNearestRoot(std::shared_ptr<FileSystem> fs,
                                                  const std::filesystem::path& folder) {
    if (!folder.is_absolute()) throw StorageError::io(folder.string(), EINVAL);
    const bool dotted = hasParentComponent(folder.native());
    const std::vector<std::string> parts =
        writtenComponents(dotted ? folder.native() : spelledPath(folder));
    for (size_t existing = parts.size() + 1; existing-- > 0;) {
        std::string prefix;
        for (size_t i = 0; i < existing; ++i)
            prefix += "/" + parts[i];
        if (prefix.empty()) prefix = "/";
        int fd = fs->openat(AT_FDCWD, prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd == -ENOENT) continue;
        if (fd < 0) throw StorageError::io(folder.string(), -fd);
        UniqueFd owned(*fs, fd);
        std::string relative;
        for (size_t i = existing; i < parts.size(); ++i) {
            // Below the existing part nothing is resolved yet, so nothing may be resolved
            // as text either.
            if (parts[i] == "..") throw StorageError::invalidRelativePath(folder.string());
            relative += (relative.empty() ? "" : "/") + parts[i];
        }
        const bool spelled = !hasParentComponent(prefix);
        return TrustedBase{registerRoot(std::move(fs), std::move(owned),
                                        spelled ? std::optional(prefix) : std::nullopt, folder),
                           std::move(relative)};
    }
    throw StorageError::io(folder.string(), ENOENT);
}

void PathGuard::trustRoot(std::shared_ptr<FileSystem> fs, const std::filesystem::path& root) {
    const std::string spelled = spelledPath(root);
    // A pinned root whose folder was removed and made again is opened afresh; otherwise
    // every later write would go to the removed folder.
    auto stillThere = [&](const TrustedRoot& pinned) {
        struct ::statx held {};
        struct ::statx named {};
        return fs->statx(pinned.fd(), "", AT_EMPTY_PATH, STATX_INO, &held) == 0 &&
               fs->statx(AT_FDCWD, spelled.c_str(), 0, STATX_INO, &named) == 0 &&
               held.stx_ino == named.stx_ino && held.stx_dev_major == named.stx_dev_major &&
               held.stx_dev_minor == named.stx_dev_minor;
    };
    // Stale pins are dropped even when the folder cannot be opened afresh: resolving below
    // the removed folder would only find it still there, empty. They are released outside
    // the lock, like `handle` when another thread was first.
    std::vector<std::shared_ptr<const TrustedRoot>> stale;
    {
        std::lock_guard lock(pinsMutex);
        for (auto it = pins.begin(); it != pins.end();) {
            if ((*it)->spelled() != spelled) {
                ++it;
            } else if (stillThere(**it)) {
                return;
            } else {
                stale.push_back(std::move(*it));
                it = pins.erase(it);
            }
        }
    }
    auto handle = openRoot(fs, root);
    std::lock_guard lock(pinsMutex);
    for (auto& pinned : pins) {
        if (pinned->spelled() != spelled) continue;
        if (stillThere(*pinned)) return;
        stale.push_back(std::exchange(pinned, std::move(handle)));
        return;
    }
    pins.push_back(std::move(handle));
}

void PathGuard::forgetRoot(const std::filesystem::path& root) {
    const std::string spelled = spelledPath(root);
    std::vector<std::shared_ptr<const TrustedRoot>> dropped;
    {
        std::lock_guard lock(pinsMutex);
        for (auto it = pins.begin(); it != pins.end();) {
            if ((*it)->spelled() == spelled || (*it)->real() == spelled) {
                dropped.push_back(std::move(*it));
                it = pins.erase(it);
            } else {
                ++it;
            }
        }
    }
}

std::optional<PathGuard::TrustedBase> PathGuard::trustedBase(std::string_view standardizedPath) {
    // Handles passed over are released only after the lock: one of them may be the last.
    std::vector<std::shared_ptr<const TrustedRoot>> passedOver;
    std::optional<TrustedBase> best;
    std::shared_lock lock(registryMutex);
    size_t bestLength = 0;
    for (const auto& entry : registry) {
        for (const std::string* spelling : {&entry.spelled, &entry.real}) {
            auto rest = below(standardizedPath, *spelling);
            // The innermost root wins; between equals, the one opened last.
            if (!rest || (best && spelling->size() < bestLength)) continue;
            auto root = entry.root.lock();
            if (!root) continue;
            if (best) passedOver.push_back(std::move(best->root));
            best = TrustedBase{std::move(root), *rest};
            bestLength = spelling->size();
        }
    }
    lock.unlock();
    return best;
}

std::string PathGuard::realSpelling(std::string_view standardizedPath) {
    auto base = trustedBase(standardizedPath);
    if (!base) return std::string(standardizedPath);
    return joined(base->root->real(), base->relative);
}

}  // namespace velto::storage
