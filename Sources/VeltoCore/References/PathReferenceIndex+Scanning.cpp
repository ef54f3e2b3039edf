#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fmt/format.h>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Strictly below `folder`: the rest after it and its "/", else nothing.
std::optional<std::string_view> inside(std::string_view path, std::string_view folder) {
    if (path.size() <= folder.size() + 1 || !startsWith(path, folder) || path[folder.size()] != '/')
        return std::nullopt;
    return path.substr(folder.size() + 1);
}

std::vector<std::string_view> componentsOf(std::string_view relative) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (end > start) parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool isExcludedInternalFolder(std::string_view name) {
    return name == "history" || name == "runs" || name == "engine-state";
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

std::string fingerprintOf(const struct ::statx& status) {
    return fmt::format("{}:{}:{}:{}:{}:{}:{}", makedev(status.stx_dev_major, status.stx_dev_minor),
                       status.stx_ino, status.stx_size, status.stx_mtime.tv_sec,
                       status.stx_mtime.tv_nsec, status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec);
}

// At most one byte more than the document limit, so that a file that grew past it shows.
std::string readBounded(storage::FileSystem& files, int fd, std::uint64_t size,
                        const fs::path& url) {
    constexpr std::size_t kLimit = PathReferenceLimits::kMaximumBytes;
    std::string bytes;
    bytes.resize(std::min<std::size_t>(size, kLimit) + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = files.read(fd, bytes.data() + filled, bytes.size() - filled);
        if (count == -EINTR) continue;
        if (count < 0) throw JournalError::io(url, static_cast<std::int32_t>(-count));
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
        if (filled == bytes.size() && filled <= kLimit)
            bytes.resize(std::min(filled * 2, kLimit + 1));
    }
    bytes.resize(filled);
    return bytes;
}

std::string parentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string("/")
                                                         : std::string(path.substr(0, slash));
}

}  // namespace

const std::set<std::string, std::less<>>& PathReferenceLimits::textExtensions() {
    static const std::set<std::string, std::less<>> extensions{"md", "txt",  "json", "sh",
                                                               "py", "html", "csv",  "vli"};
    return extensions;
}

fs::path PathReferenceIndex::internalFolder(const std::string& key) const {
    std::string lower = key;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return fs::path(internalPrefix_ + lower);
}

std::optional<std::string> PathReferenceIndex::owner(const fs::path& url) const {
    return ownerOfKey(canonical(url));
}

std::optional<std::string> PathReferenceIndex::ownerOfKey(std::string path) const {
    if (startsWith(path, internalPrefix_)) {
        const std::string_view rest = std::string_view(path).substr(internalPrefix_.size());
        const std::string_view first = rest.substr(0, rest.find('/'));
        if (const std::optional<base::Uuid> uuid = base::Uuid::parse(first)) {
            const std::string key = pathReferenceTargetKey(*uuid);
            auto target = snapshot_.targets.find(key);
            if (target != snapshot_.targets.end() && target->second.present) return key;
        }
    }
    const std::string inRoot = snapshot_.root + "/";
    while (startsWith(path, inRoot)) {
        auto found = owners_.find(path);
        if (found != owners_.end()) return found->second;
        path = parentOf(path);
    }
    return std::nullopt;
}

bool PathReferenceIndex::eligible(const fs::path& url) const {
    return eligibleKey(canonical(url));
}

bool PathReferenceIndex::eligibleKey(const std::string& path) const {
    const std::optional<std::string> key = ownerOfKey(path);
    if (!key) return false;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!PathReferenceLimits::textExtensions().contains(extension)) return false;

    const std::string internal = internalFolder(*key).native();
    std::optional<std::string_view> relative = inside(path, internal);
    const bool internalDocument = relative.has_value();
    if (!relative) relative = inside(path, snapshot_.root);
    const std::vector<std::string_view> parts = componentsOf(relative.value_or(std::string_view()));
    for (std::string_view part : parts) {
        if (part.starts_with('.') || part == "node_modules") return false;
    }
    if (!internalDocument) return true;
    if (!parts.empty() && isExcludedInternalFolder(parts.front())) return false;
    return !(parts.size() == 1 && (parts[0] == "origin.json" || parts[0] == "meta.json"));
}

std::vector<fs::path> PathReferenceIndex::outerScopes() const {
    std::vector<std::string> paths;
    for (const auto& [key, target] : snapshot_.targets) {
        if (target.present) paths.push_back(target.path);
    }
    std::ranges::sort(paths);
    const std::set<std::string> set(paths.begin(), paths.end());
    const std::string inRoot = snapshot_.root + "/";
    std::vector<fs::path> scopes;
    for (const std::string& path : paths) {
        bool nested = false;
        for (std::string up = parentOf(path); startsWith(up, inRoot); up = parentOf(up)) {
            if (set.contains(up)) {
                nested = true;
                break;
            }
        }
        if (!nested) scopes.emplace_back(path);
    }
    for (const auto& [key, target] : snapshot_.targets) {
        if (target.present && base::Uuid::parse(key)) scopes.push_back(internalFolder(key));
    }
    return scopes;
}

std::string PathReferenceIndex::diskSpelling(const std::string& key) const {
    storage::FileSystem& files = *environment_.fileSystem;
    struct ::statx status {};
    // The exact bytes win: a folder may hold both spellings, and the asked one is meant.
    if (files.statx(AT_FDCWD, key.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0)
        return key;
    const auto resolved = storage::NameResolver(files).resolve(key);
    return resolved ? resolved->native() : key;
}

void PathReferenceIndex::scanDirectory(const fs::path& folder, std::set<std::string>& found) {
    storage::FileSystem& files = *environment_.fileSystem;
    const std::string key = canonical(folder);
    const std::string disk = diskSpelling(key);
    if (!storage::FileIdentity::exists(files, disk)) return;
    const std::optional<std::string> folderOwner = owner(folder);
    if (folderOwner && base::Uuid::parse(*folderOwner)) {
        const std::optional<std::string_view> relative =
            inside(key, canonical(internalFolder(*folderOwner)));
        if (relative) {
            const std::vector<std::string_view> parts = componentsOf(*relative);
            if (!parts.empty() && isExcludedInternalFolder(parts.front())) return;
        }
    }
    StorageFiles::requireNoSymlinks(files, disk);
    if (!folderOwner) {
        for (const fs::path& scope : outerScopes()) {
            const std::string path = canonical(scope);
            if (path == key || inside(path, key)) scanDirectory(scope, found);
        }
        return;
    }
    scanFolder(disk, key, found);
}

void PathReferenceIndex::scanFolder(const std::string& top, const std::string& topKey,
                                    std::set<std::string>& found) {
    walkFolder(top, topKey, [&](int fd, std::vector<WalkedDocument>& documents) {
        for (const auto& [name, document, key] : documents) {
            if (!eligibleKey(key)) continue;
            found.insert(key);
            try {
                readKey(key, false, std::nullopt, document, fd, name);
            } catch (const std::exception& error) {
                // One unreadable document must not hide the others.
                record(error);
            }
        }
    });
}

void PathReferenceIndex::walkFolder(
    const std::string& top, const std::string& topKey,
    const std::function<void(int, std::vector<WalkedDocument>&)>& documents) const {
    storage::FileSystem& files = *environment_.fileSystem;
    std::optional<JournalError> failure;
    // Each entry as spelled on disk and by its key: a name below a canonical folder only
    // needs composing.
    std::vector<std::pair<std::string, std::string>> folders{{top, topKey}};
    while (!folders.empty() && !failure) {
        const auto [folder, folderKey] = std::move(folders.back());
        folders.pop_back();
        const int fd = files.openat(AT_FDCWD, folder.c_str(), kFolderFlags, 0);
        // The top of a scan may be a document: a moved or copied file is read by the caller.
        if (fd == -ENOTDIR || fd == -ENOENT || fd == -ELOOP) continue;
        if (fd < 0) {
            failure = JournalError::io(folder, -fd);
            break;
        }
        storage::UniqueFd handle(files, fd);
        std::vector<WalkedDocument> found;
        const int rc = storage::NameResolver::forEachEntry(
            files, fd, [&](std::string_view name, unsigned char type) {
                if (name.starts_with('.') || type == DT_LNK) return;
                const std::string path = joined(folder, name);
                std::string key = joined(
                    folderKey, base::isAscii(name) ? std::string(name) : base::normalizeNFC(name));
                if (type == DT_UNKNOWN) {
                    struct ::statx status {};
                    const std::string name0(name);
                    if (files.statx(fd, name0.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) !=
                        0)
                        return;
                    if (S_ISLNK(status.stx_mode)) return;
                    type = S_ISDIR(status.stx_mode) ? DT_DIR : DT_REG;
                }
                if (type == DT_DIR) {
                    if (name == "node_modules") return;
                    if (isExcludedInternalFolder(name) && startsWith(key, internalPrefix_)) return;
                    folders.emplace_back(path, std::move(key));
                    return;
                }
                found.push_back(WalkedDocument{std::string(name), path, std::move(key)});
            });
        if (rc < 0) {
            failure = JournalError::io(folder, -rc);
            break;
        }
        std::ranges::sort(found, {}, &WalkedDocument::key);
        documents(fd, found);
    }
    if (failure) throw *failure;
}

std::optional<std::string> PathReferenceIndex::readDocument(const std::string& disk,
                                                            const fs::path& url) const {
    storage::FileSystem& files = *environment_.fileSystem;
    const int fd = storage::openNoSymlinks(files, disk, kFileFlags);
    if (storage::isLinkRefusal(fd)) throw JournalError::unsafePath(url);
    if (fd < 0) throw JournalError::io(url, -fd);
    storage::UniqueFd handle(files, fd);
    struct ::statx status {};
    const int got = files.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status);
    if (got < 0) throw JournalError::io(url, -got);
    constexpr std::size_t kLimit = PathReferenceLimits::kMaximumBytes;
    if (!S_ISREG(status.stx_mode) || status.stx_size > kLimit) return std::nullopt;
    return readBounded(files, fd, status.stx_size, url);
}

void PathReferenceIndex::readFile(const fs::path& url, bool force,
                                  const std::optional<std::string>& base,
                                  const std::optional<std::string>& disk) {
    readKey(canonical(url), force, base, disk);
}

void PathReferenceIndex::readKey(const std::string& key, bool force,
                                 const std::optional<std::string>& base,
                                 const std::optional<std::string>& disk, int folderFd,
                                 const std::string& name) {
    storage::FileSystem& files = *environment_.fileSystem;
    const fs::path url(key);
    auto existing = snapshot_.files.find(key);
    const auto forget = [&] {
        if (existing != snapshot_.files.end()) replaceFile(std::nullopt, key);
    };
    if (!eligibleKey(key)) {
        forget();
        return;
    }
    const std::string path = disk ? *disk : diskSpelling(key);
    if (!disk) StorageFiles::requireNoSymlinks(files, path);

    struct ::statx status {};
    const int at = folderFd >= 0 ? folderFd : AT_FDCWD;
    const char* item = folderFd >= 0 ? name.c_str() : path.c_str();
    const int got = files.statx(at, item, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status);
    if (got == -ENOENT || got == -ENOTDIR) {
        forget();
        return;
    }
    if (got < 0) throw JournalError::io(url, -got);
    if (!S_ISREG(status.stx_mode) ||
        status.stx_size > static_cast<std::uint64_t>(PathReferenceLimits::kMaximumBytes)) {
        forget();
        return;
    }
    const std::string fingerprint = fingerprintOf(status);
    if (!force && existing != snapshot_.files.end() && existing->second.fingerprint == fingerprint)
        return;

    const int fd = files.openat(at, item, kFileFlags, 0);
    if (fd < 0) throw JournalError::io(url, -fd);
    storage::UniqueFd handle(files, fd);
    std::string bytes = readBounded(files, fd, status.stx_size, url);
    ++scannedFiles;
    if (bytes.size() > static_cast<std::size_t>(PathReferenceLimits::kMaximumBytes) ||
        !base::isValidUtf8(bytes)) {
        forget();
        return;
    }
    const std::size_t bom = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const std::string hash = storage::ContentHash::sha256(bytes);
    if (existing != snapshot_.files.end() && existing->second.hash == hash) {
        PathReferenceFile touched = existing->second;
        touched.fingerprint = fingerprint;
        replaceFile(std::move(touched), key);
        return;
    }

    std::optional<PathReferenceFile> prior;
    if (auto kept = reparsing.find(key); kept != reparsing.end()) {
        if (kept->second.hash == hash) prior = std::move(kept->second);
        reparsing.erase(kept);
    }
    std::string basePath = key;
    if (base) {
        basePath = *base;
    } else if (prior) {
        basePath = prior->basePath;
    } else if (auto file = bootstrapFiles.find(key); file != bootstrapFiles.end()) {
        basePath = file->second;
    } else {
        const std::pair<const std::string, std::string>* longest = nullptr;
        for (const auto& entry : bootstrapBases) {
            if (inside(key, entry.first) &&
                (longest == nullptr || entry.first.size() > longest->first.size()))
                longest = &entry;
        }
        if (longest != nullptr) basePath = longest->second + key.substr(longest->first.size());
    }

    PathReferenceParser::Result parsed =
        parser_->parse(std::string_view(bytes).substr(bom), basePath);
    for (PathReference& reference : parsed.references)
        reference.offset += static_cast<std::int64_t>(bom);
    if (prior) {
        std::map<std::int64_t, const PathReference*> former;
        for (const PathReference& reference : prior->references)
            former.emplace(reference.offset, &reference);
        for (PathReference& reference : parsed.references) {
            if (reference.style == PathReference::Style::variable) continue;
            auto same = former.find(reference.offset);
            if (same != former.end() && same->second->text == reference.text)
                reference = *same->second;
        }
    }

    static const std::vector<PathReference> kNoReferences;
    rememberAliasWrites(
        parsed.references,
        existing != snapshot_.files.end() ? existing->second.references : kNoReferences, key);

    PathReferenceFile file;
    file.path = key;
    file.owner = ownerOfKey(key).value_or(std::string());
    file.basePath = basePath;
    file.fingerprint = fingerprint;
    file.hash = hash;
    file.references = std::move(parsed.references);
    file.unresolved = std::move(parsed.unresolved);
    replaceFile(std::move(file), key);
}

void PathReferenceIndex::validate(const PathReferenceSnapshot& document) const {
    const std::string& root = document.root;
    const auto inRoot = [&](const std::string& path) {
        return isCanonicalReferencePath(path) && (path == root || inside(path, root));
    };
    const auto fail = [] { throw JournalError::invalidRecord(); };
    for (const auto& [key, target] : document.targets) {
        if (!isPathReferenceTargetKey(key) || !inRoot(target.path)) fail();
        for (const std::string& alias : target.aliases) {
            if (!alias.starts_with('/') || alias == "/" || !isCanonicalReferencePath(alias)) fail();
        }
        for (const std::string& alias :
             target.relativeAliases.value_or(std::vector<std::string>{})) {
            if (alias.empty() || alias.starts_with('/')) fail();
            for (std::string_view part : componentsOf(alias)) {
                if (part == "..") fail();
            }
        }
    }
    for (const auto& [name, path] : document.variables) {
        if (!inRoot(path)) fail();
    }
    for (const auto& [key, file] : document.files) {
        if (key != file.path || !isPathReferenceTargetKey(file.owner)) fail();
        std::string lower = file.owner;
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!inRoot(file.path) && !startsWith(file.path, internalPrefix_ + lower + "/")) fail();
        if (!file.basePath.starts_with('/') || !isCanonicalReferencePath(file.basePath)) fail();
        std::int64_t end = 0;
        for (const PathReference& reference : file.references) {
            if (reference.offset < end || reference.length <= 0 || reference.line < 1 ||
                reference.length != static_cast<std::int64_t>(reference.text.size()) ||
                reference.offset + reference.length > PathReferenceLimits::kMaximumBytes)
                fail();
            end = reference.offset + reference.length;
            if (reference.targetUUID) {
                if (!document.targets.contains(*reference.targetUUID)) fail();
                if (!reference.targetPath.empty() &&
                    (!reference.targetPath.starts_with('/') ||
                     std::ranges::any_of(componentsOf(reference.targetPath),
                                         [](std::string_view part) { return part == ".."; })))
                    fail();
            } else if (!inRoot(reference.targetPath)) {
                fail();
            }
        }
    }
}

}  // namespace velto::core
