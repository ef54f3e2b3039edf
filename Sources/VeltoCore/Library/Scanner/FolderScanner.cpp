#include "VeltoCore/Library/Scanner/FolderScanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

namespace {

constexpr std::string_view kSettingsFolder = ".bubble";
constexpr std::string_view kInstructions = "_说明.md";
constexpr std::string_view kOBJPrefix = "🔴";
constexpr std::string_view kPlainPrefix = "_";
constexpr std::string_view kBoards = "白板";

std::string nameOf(const fs::path& url) {
    return url.filename().string();
}

// An OBJ folder's display name: the name without its "🔴", then without the run of
// characters with a numeric value that follows, then without one white-space character.
std::string objName(std::string_view folderName) {
    std::string_view rest = folderName.substr(kOBJPrefix.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
    const auto length = static_cast<std::int32_t>(rest.size());
    std::int32_t at = 0;
    while (at < length) {
        std::int32_t next = at;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
        at = next;
    }
    if (at < length) {
        std::int32_t next = at;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) at = next;
    }
    return std::string(rest.substr(static_cast<std::size_t>(at)));
}

[[noreturn]] void unreadable(const fs::path& url, int error) {
    throw LibraryError::unreadable(url, std::make_exception_ptr(StorageError::io(url, error)));
}

}  // namespace

bool FolderScanner::Folder::isOBJ() const {
    return nameOf(url).starts_with(kOBJPrefix) && files.contains(std::string(kInstructions));
}

bool FolderScanner::Folder::isBubble() const {
    return settingsURL || files.contains(BubbleMarker::fileName) || isOBJ();
}

FolderScanner::FolderScanner(const fs::path& root, int maxTransparentDepth,
                             std::shared_ptr<ScanRepairing> repairs,
                             std::unordered_set<base::Uuid> skippingSessionLogs,
                             BubbleStorage storage, std::shared_ptr<StoreCounters> counters,
                             storage::StorageEnvironment environment)
    : repairs_(std::move(repairs)),
      skippingSessionLogs_(std::move(skippingSessionLogs)),
      storage_(std::move(storage)),
      counters_(std::move(counters)),
      environment_(std::move(environment)),
      rootURL_(storage::LibraryRoot::resolve(*environment_.fileSystem, root).url()),
      maxTransparentDepth_(std::max(maxTransparentDepth, 0)) {}

const FolderScanner::Folder& FolderScanner::folder(const fs::path& url,
                                                   const std::string& relativePath) {
    if (const auto found = folders_.find(url.native()); found != folders_.end()) {
        return found->second;
    }
    storage::FileSystem& files = *environment_.fileSystem;
    const int fd = storage::openNoSymlinks(files, url, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) unreadable(url, -fd);
    const storage::UniqueFd owned(files, fd);

    Folder listed{url, relativePath, {}, {}, std::nullopt};
    int failure = 0;
    const int rc = storage::NameResolver::forEachEntry(
        files, fd, [&](std::string_view name, unsigned char type) {
            if (failure != 0) return;
            if (type == DT_UNKNOWN) {
                struct ::statx status {};
                const std::string entry(name);
                const int examined =
                    files.statx(fd, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
                if (examined < 0) {
                    failure = -examined;
                    return;
                }
                type = S_ISLNK(status.stx_mode)   ? DT_LNK
                       : S_ISDIR(status.stx_mode) ? DT_DIR
                                                  : DT_REG;
            }
            // A link is no part of the library, whatever it points to.
            if (type == DT_LNK) return;
            const fs::path item = url / name;
            if (type != DT_DIR) {
                listed.files.insert_or_assign(std::string(name), item);
            } else if (name == kSettingsFolder) {
                listed.settingsURL = item;
            } else if (!name.starts_with('.')) {
                listed.directories.push_back(item);
            }
        });
    if (rc < 0) unreadable(url, -rc);
    if (failure != 0) unreadable(url, failure);
    return folders_.insert_or_assign(url.native(), std::move(listed)).first->second;
}

std::vector<FolderScanner::Folder> FolderScanner::childFolders(const Folder& parent,
                                                               int transparentDepth) {
    const bool boardsSkipped = parent.settingsURL && !parent.isOBJ();
    const std::string prefix = parent.relativePath;
    std::vector<Folder> result;
    for (const fs::path& url : parent.directories) {
        const std::string name = nameOf(url);
        if (name == kBoards && boardsSkipped) continue;
        const Folder child = folder(url, prefix.empty() ? name : prefix + "/" + name);
        if (child.isBubble()) {
            // An ordinary Bubble below a plain folder belongs to no tree.
            if (transparentDepth == 0 || child.isOBJ()) result.push_back(child);
            continue;
        }
        if (name.starts_with(kOBJPrefix) || name.starts_with(kPlainPrefix)) continue;
        if (transparentDepth >= maxTransparentDepth_) continue;
        for (Folder& lifted : childFolders(child, transparentDepth + 1))
            result.push_back(std::move(lifted));
    }
    return result;
}

LibraryTree FolderScanner::readTree() {
    storage_.checked(storage_.layout().internalRoot);

    struct ::statx status {};
    const int rc =
        environment_.fileSystem->statx(AT_FDCWD, rootURL_.c_str(), 0, STATX_TYPE, &status);
    if (rc == -ENOENT || rc == -ENOTDIR) throw LibraryError::rootNotFound(rootURL_);
    if (rc < 0) unreadable(rootURL_, -rc);
    if (!S_ISDIR(status.stx_mode)) throw LibraryError::rootNotFound(rootURL_);

    const std::vector<fs::path> tops = folder(rootURL_, "").directories;
    std::vector<std::pair<Folder, std::vector<Folder>>> kept;
    for (const fs::path& url : tops) {
        Folder top = folder(url, nameOf(url));
        std::vector<Folder> children = childFolders(top, 0);
        const bool leadsToOBJ = std::ranges::any_of(children, [](const Folder& child) {
            return nameOf(child.url).starts_with(kOBJPrefix) &&
                   child.files.contains(std::string(kInstructions));
        });
        if (top.isBubble() || leadsToOBJ) kept.emplace_back(std::move(top), std::move(children));
    }

    std::vector<Bubble> roots;
    for (const auto& [top, children] : kept) {
        if (auto built = bubble(top, std::nullopt, 0, false, children)) {
            roots.push_back(std::move(*built));
        }
    }
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(environment_.now());
    return LibraryTree(rootURL_, LibraryTree::sorted(std::move(roots), {}),
                       LibraryTree::Date(now.time_since_epoch()), warnings_);
}

std::optional<Bubble> FolderScanner::bubble(const Folder& folder,
                                            const std::optional<BubbleID>& parentID, int depth,
                                            bool inheritedHidden,
                                            const std::optional<std::vector<Folder>>& given) {
    const auto uuid = identity(folder);
    if (!uuid) return std::nullopt;
    const BubbleMeta& meta = BubbleMeta::empty();
    const bool hidden = inheritedHidden || meta.hidden;

    const std::vector<Folder> candidates = given ? *given : childFolders(folder, 0);
    const BubbleID id(folder.relativePath);
    std::vector<Bubble> children;
    for (const Folder& candidate : candidates) {
        if (auto child = bubble(candidate, id, depth + 1, hidden, std::nullopt)) {
            children.push_back(std::move(*child));
        }
    }
    children = LibraryTree::sorted(std::move(children), meta.order);

    const auto instructions = folder.files.find(std::string(kInstructions));
    const bool hasInstructions = instructions != folder.files.end();
    const BubbleFormat sourceFormat = folder.isOBJ() || (!folder.settingsURL && hasInstructions)
                                          ? BubbleFormat::obj
                                          : BubbleFormat::bubble;
    const bool uniform = std::ranges::all_of(
        children, [&](const Bubble& child) { return child.format() == sourceFormat; });
    const BubbleFormat format = uniform ? sourceFormat : BubbleFormat::mixed;

    const std::string folderName = nameOf(folder.url);
    const std::string name = folder.isOBJ() ? objName(folderName) : folderName;

    storage::FileSystem& files = *environment_.fileSystem;
    const StoreLayout& layout = storage_.layout();
    std::optional<fs::path> skillURL;
    if (folder.isOBJ()) {
        skillURL = instructions->second;
    } else if (const fs::path skill = layout.skill(*uuid);
               storage::FileIdentity::exists(files, skill)) {
        skillURL = skill;
    } else if (hasInstructions) {
        skillURL = instructions->second;
    }
    std::optional<fs::path> runScriptURL;
    if (const fs::path script = layout.runScript(*uuid);
        storage::FileIdentity::exists(files, script)) {
        runScriptURL = script;
    }

    return Bubble(id, name, folderName, folder.url, format, meta, std::move(skillURL),
                  std::move(runScriptURL), depth, parentID, std::move(children), hidden, *uuid,
                  layout.directory(*uuid), sourceFormat);
}

std::optional<base::Uuid> FolderScanner::identity(const Folder& folder) {
    std::optional<base::Uuid> marker;
    try {
        marker = BubbleMarker::read(folder.url, *environment_.fileSystem);
        if (!marker) throw BubbleStoreError::unresolvedIdentity(folder.url);
    } catch (const std::exception&) {
        warnings_.emplace_back(
            folder.url, LibraryError::badMeta(folder.url, std::current_exception()).userMessage());
        return std::nullopt;
    }
    if (const auto owner = seen_.find(*marker); owner != seen_.end()) {
        // The folder met first keeps the identity; a copy of it waits for a repair.
        warnings_.emplace_back(folder.url, "「" + nameOf(folder.url) +
                                               "」与另一个 Bubble 身份重复，暂未显示：" +
                                               owner->second.string());
        return std::nullopt;
    }
    seen_.emplace(*marker, folder.url);
    return marker;
}

}  // namespace velto::core
