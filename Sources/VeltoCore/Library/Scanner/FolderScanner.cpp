#include "VeltoCore/Library/Scanner/FolderScanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Files/FileCopy.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/OBJFolderName.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

namespace {

constexpr std::string_view kSettingsFolder = ".bubble";
constexpr std::string_view kInstructions = "_说明.md";
constexpr std::string_view kOBJPrefix = OBJFolderName::mark;
constexpr std::string_view kPlainPrefix = "_";
constexpr std::string_view kBoards = "白板";

// A hook that answers a finding with anything the scanner does not accept has broken its
// contract: the scan stops, and the failure is never taken for a failed repair.
class BrokenScanContract final : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void brokenContract(const char* finding) {
    throw BrokenScanContract(std::string("the scan repair hook answered ") + finding +
                             " with an answer the scanner does not accept");
}

// What a scan never turns into a warning: a simulated process end and a broken contract.
bool passesUnchanged(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const JournalAbort&) {
        return true;
    } catch (const BrokenScanContract&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string composed(std::string_view name) {
    return base::isAscii(name) ? std::string(name) : base::normalizeNFC(name);
}

using OBJFolderName::beginsWithCharacter;

[[noreturn]] void unreadable(const fs::path& url, int error) {
    throw LibraryError::unreadable(url, std::make_exception_ptr(StorageError::io(url, error)));
}

std::exception_ptr posixError(int error) {
    return std::make_exception_ptr(std::system_error(error, std::generic_category()));
}

}  // namespace

// MARK: Listing

std::string FolderScanner::Folder::name() const {
    return url.filename().string();
}

bool FolderScanner::Folder::isOBJ() const {
    return beginsWithCharacter(url.filename().native(), kOBJPrefix) &&
           files.contains(std::string(kInstructions));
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
      root_(storage::LibraryRoot::resolve(*environment_.fileSystem, root)),
      rootURL_(root_.url()),
      maxTransparentDepth_(std::max(maxTransparentDepth, 0)) {}

BubbleOrigin::Time FolderScanner::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(environment_.now());
}

const FolderScanner::Folder& FolderScanner::folder(const fs::path& url,
                                                   const std::string& relativePath) {
    if (base::TaskBase::isCancelled()) throw base::CancellationError();
    if (const auto found = folders_.find(url.native()); found != folders_.end()) {
        return found->second;
    }
    storage::FileSystem& files = *environment_.fileSystem;
    const int fd =
        storage::openNoSymlinks(files, url, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) unreadable(url, -fd);
    const storage::UniqueFd owned(files, fd);

    struct Named {
        std::string composed;
        std::string name;
    };
    std::vector<Named> directories;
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
            if (type != DT_DIR) {
                listed.files.insert_or_assign(composed(name), url / name);
            } else if (name == kSettingsFolder) {
                listed.settingsURL = url / name;
            } else if (!name.starts_with('.')) {
                directories.push_back({composed(name), std::string(name)});
            }
        });
    if (rc < 0) unreadable(url, -rc);
    if (failure != 0) unreadable(url, failure);

    // The composed spelling of a name sorts before its other spellings, so it is the one
    // searched when both are there.
    std::ranges::sort(directories, [](const Named& a, const Named& b) {
        return std::forward_as_tuple(a.composed, a.name != a.composed, a.name) <
               std::forward_as_tuple(b.composed, b.name != b.composed, b.name);
    });
    listed.directories.reserve(directories.size());
    const Named* previous = nullptr;
    for (const Named& entry : directories) {
        if (previous != nullptr && previous->composed == entry.composed) {
            // Two folders whose names are one name cannot both have that name's id.
            recordBadMeta(url / entry.name,
                          std::make_exception_ptr(EditorError::nameConflict(url / entry.name)));
            continue;
        }
        listed.directories.push_back(url / entry.name);
        previous = &entry;
    }
    return folders_.insert_or_assign(url.native(), std::move(listed)).first->second;
}

std::vector<FolderScanner::Folder> FolderScanner::childFolders(const Folder& parent,
                                                               int transparentDepth) {
    const bool boardsSkipped = parent.settingsURL && !parent.isOBJ();
    const std::string prefix = parent.relativePath;
    std::vector<Folder> result;
    for (const fs::path& url : parent.directories) {
        const std::string name = url.filename().string();
        if (boardsSkipped && base::canonicallyEqual(name, kBoards)) continue;
        const Folder& child = folder(url, prefix.empty() ? name : prefix + "/" + name);
        if (child.isBubble()) {
            // An ordinary Bubble below a plain folder belongs to no tree.
            if (transparentDepth == 0 || child.isOBJ()) result.push_back(child);
            continue;
        }
        if (beginsWithCharacter(name, kOBJPrefix) || beginsWithCharacter(name, kPlainPrefix)) {
            continue;
        }
        if (transparentDepth >= maxTransparentDepth_) continue;
        for (Folder& lifted : childFolders(child, transparentDepth + 1))
            result.push_back(std::move(lifted));
    }
    return result;
}

// MARK: Settings

FolderScanner::LibrarySettings FolderScanner::LibrarySettings::decode(std::string_view text) {
    using base::JsonError;
    const base::JsonNode document = base::JsonReader::parse(text);
    if (!document.isObject()) {
        throw JsonError(JsonError::Kind::typeMismatch, "library settings are no object");
    }
    LibrarySettings settings;
    const base::JsonNode* order = document.find("order");
    if (order == nullptr || order->isNull()) return settings;
    const base::JsonNode::Array* elements = order->ifArray();
    if (elements == nullptr) throw JsonError(JsonError::Kind::typeMismatch, "order is no array");
    std::vector<std::string> names;
    for (const base::JsonNode& element : *elements) {
        const std::string* name = element.ifString();
        if (name == nullptr) {
            throw JsonError(JsonError::Kind::typeMismatch, "order holds something but names");
        }
        names.push_back(*name);
    }
    settings.order = std::move(names);
    return settings;
}

BubbleMeta FolderScanner::readMeta(const std::optional<fs::path>& url) {
    if (!url) return BubbleMeta::empty();
    try {
        const std::optional<std::string> bytes = storage_.read(*url);
        if (!bytes) return BubbleMeta::empty();
        return BubbleMeta::decode(*bytes);
    } catch (...) {
        recordBadMeta(*url, std::current_exception());
        return BubbleMeta::empty();
    }
}

FolderScanner::LibrarySettings FolderScanner::librarySettings(const Folder&) {
    const fs::path file = storage_.layout().libraryFile(root_);
    try {
        resolveExpectingDone(ScanFinding{ScanFinding::LibrarySettingsNeedMigration{}});
        const std::optional<std::string> bytes = storage_.read(file);
        if (!bytes) return {};
        return LibrarySettings::decode(*bytes);
    } catch (const JournalError&) {
        throw;
    } catch (...) {
        if (passesUnchanged(std::current_exception())) throw;
        recordBadMeta(file, std::current_exception());
        return {};
    }
}

void FolderScanner::recordBadMeta(const fs::path& url, std::exception_ptr error) {
    warnings_.emplace_back(url, LibraryError::badMeta(url, std::move(error)).userMessage());
}

// MARK: Full scan

LibraryTree FolderScanner::readTree() {
    storage_.checked(storage_.layout().internalRoot);

    struct ::statx status {};
    const int rc =
        environment_.fileSystem->statx(AT_FDCWD, rootURL_.c_str(), 0, STATX_TYPE, &status);
    if (rc == -ENOENT || rc == -ENOTDIR) throw LibraryError::rootNotFound(rootURL_);
    if (rc < 0) unreadable(rootURL_, -rc);
    if ((status.stx_mask & STATX_TYPE) == 0 || !S_ISDIR(status.stx_mode)) {
        throw LibraryError::rootNotFound(rootURL_);
    }

    const Folder root = folder(rootURL_, "");
    std::vector<Candidates> kept;
    for (const fs::path& url : root.directories) {
        Folder top = folder(url, url.filename().string());
        std::vector<Folder> children = childFolders(top, 0);
        const bool leadsToOBJ =
            std::ranges::any_of(children, [](const Folder& child) { return child.isOBJ(); });
        if (top.isBubble() || leadsToOBJ) kept.emplace_back(std::move(top), std::move(children));
    }

    prepareIdentities(kept);

    std::vector<Bubble> roots;
    for (const auto& [top, children] : kept) {
        if (auto built = bubble(top, std::nullopt, 0, false, children)) {
            roots.push_back(std::move(*built));
        }
    }

    const LibrarySettings settings = librarySettings(root);

    if (repairs_) {
        storage_.reconcile(seen_, root_, [&](const base::Uuid& uuid, std::exception_ptr error) {
            noteRepairFailure(uuid, storage_.layout().origin(uuid), std::move(error));
        });
    }

    roots =
        LibraryTree::sorted(std::move(roots), settings.order.value_or(std::vector<std::string>{}));
    return LibraryTree(rootURL_, std::move(roots), LibraryTree::Date(now().time_since_epoch()),
                       warnings_);
}

void FolderScanner::prepareIdentities(const std::vector<Candidates>& pairs) {
    if (!repairs_) return;
    std::vector<std::shared_ptr<const LibraryMigration>> batch;
    const std::function<void(const Folder&, const std::vector<Folder>&)> visit =
        [&](const Folder& folder, const std::vector<Folder>& children) {
            if (!folder.files.contains(BubbleMarker::fileName) && !folder.isOBJ()) {
                batch.push_back(std::make_shared<const LibraryMigration>(folder.url, storage_));
            }
            for (const Folder& child : children)
                visit(child, childFolders(child, 0));
        };
    for (const auto& [top, children] : pairs)
        visit(top, children);
    resolveExpectingDone(ScanFinding{ScanFinding::Migrations{std::move(batch)}});
}

std::optional<Bubble> FolderScanner::bubble(const Folder& folder,
                                            const std::optional<BubbleID>& parentID, int depth,
                                            bool inheritedHidden,
                                            const std::optional<std::vector<Folder>>& given) {
    const std::optional<base::Uuid> uuid = identity(folder);
    if (!uuid) return std::nullopt;
    const StoreLayout& layout = storage_.layout();
    BubbleMeta meta = readMeta(layout.meta(*uuid));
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

    bool container = false;
    if (const auto origin = origins_.find(*uuid);
        origin != origins_.end() && origin->second.isOBJContainer == true) {
        container = true;
    } else if (!folder.isBubble()) {
        container = std::ranges::any_of(
            children, [](const Bubble& child) { return child.format() == BubbleFormat::obj; });
    }

    const auto instructions = folder.files.find(std::string(kInstructions));
    const bool hasInstructions = instructions != folder.files.end();
    const BubbleFormat sourceFormat =
        folder.isOBJ() || (!folder.settingsURL && hasInstructions) || container
            ? BubbleFormat::obj
            : BubbleFormat::bubble;
    const bool uniform = std::ranges::all_of(
        children, [&](const Bubble& child) { return child.format() == sourceFormat; });
    const BubbleFormat format = uniform ? sourceFormat : BubbleFormat::mixed;

    const std::string folderName = folder.name();
    const std::string name = folder.isOBJ() ? OBJFolderName::displayName(folderName) : folderName;

    if (repairs_ && !failedRepairs_.contains(*uuid)) {
        if (storage_.touch(*uuid, folder.url, name, now(), container) && counters_) {
            counters_->countOrigin();
        }
    }

    storage::FileSystem& files = *environment_.fileSystem;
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

    return Bubble(id, name, folderName, folder.url, format, std::move(meta), std::move(skillURL),
                  std::move(runScriptURL), depth, parentID, std::move(children), hidden, *uuid,
                  layout.directory(*uuid), sourceFormat);
}

// MARK: Identities

std::optional<base::Uuid> FolderScanner::identity(const Folder& folder) {
    std::optional<base::Uuid> chosen;
    if (const std::optional<base::Uuid> marker =
            BubbleMarker::read(folder.url, *environment_.fileSystem);
        !marker) {
        if (!repairs_) throw JournalError::busy();
        if (folder.isOBJ()) {
            chosen = giveOBJIdentity(folder);
        } else {
            const ScanResolution answer = repairs_->resolve(ScanFinding{ScanFinding::Migration{
                std::make_shared<const LibraryMigration>(folder.url, storage_)}});
            const auto* migrated = std::get_if<ScanResolution::Migrated>(&answer.value);
            if (migrated == nullptr) brokenContract("migration");
            chosen = migrated->uuid;
        }
    } else {
        const base::Uuid uuid = *marker;
        repairIfNeeded(uuid, folder.url);
        const std::optional<BubbleOrigin> origin = readableOrigin(uuid);
        if (origin) {
            origins_.insert_or_assign(uuid, *origin);
        } else {
            origins_.erase(uuid);
        }
        if (seen_.contains(uuid) || namesAnotherOwner(folder, uuid, origin)) {
            if (!repairs_) throw JournalError::busy();
            std::optional<ScanResolution> answer;
            try {
                answer = repairs_->resolve(
                    ScanFinding{ScanFinding::DuplicateIdentity{uuid, folder.url}});
            } catch (...) {
                if (passesUnchanged(std::current_exception())) throw;
                noteRepairFailure(uuid, folder.url, std::current_exception());
                // The folder may keep the identity for this scan only while no other folder
                // of the tree carries it: two Bubbles with one identity would be taken for
                // each other by every lookup and every change.
                if (seen_.contains(uuid)) return std::nullopt;
                answer = ScanResolution{ScanResolution::Reassigned{uuid}};
            }
            if (const auto* hidden = std::get_if<ScanResolution::Hidden>(&answer->value)) {
                warnings_.emplace_back(hidden->url, hidden->reason);
                return std::nullopt;
            }
            const auto* reassigned = std::get_if<ScanResolution::Reassigned>(&answer->value);
            if (reassigned == nullptr) brokenContract("duplicateIdentity");
            chosen = reassigned->uuid;
        } else {
            chosen = uuid;
        }
    }

    const base::Uuid uuid = *chosen;
    if (!origins_.contains(uuid)) {
        if (std::optional<BubbleOrigin> origin = readableOrigin(uuid)) {
            origins_.insert_or_assign(uuid, std::move(*origin));
        }
    }
    if (!seen_.contains(uuid)) repairIfNeeded(uuid, folder.url);
    seen_.insert(uuid);
    return uuid;
}

bool FolderScanner::namesAnotherOwner(const Folder& folder, const base::Uuid& uuid,
                                      const std::optional<BubbleOrigin>& origin) {
    if (!origin || !origin->folderURL) return false;
    const fs::path& other = *origin->folderURL;
    if (base::canonicallyEqual(storage::PathAlias::canonical(other),
                               storage::PathAlias::canonical(folder.url))) {
        return false;
    }
    // The recorded place is reached without links: a link there, or on the way, is no Bubble
    // folder of its own (most likely it leads to this very folder), nor is a file.
    storage::FileSystem& files = *environment_.fileSystem;
    const int fd = storage::openNoSymlinks(files, other, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd == -ENOENT || fd == -ENOTDIR || storage::isLinkRefusal(fd)) return false;
    if (fd < 0) throw BubbleStoreError::io(other / BubbleMarker::fileName, posixError(-fd));
    const storage::UniqueFd opened(files, fd);
    return BubbleMarker::read(fd, other, files) == uuid;
}

base::Uuid FolderScanner::giveOBJIdentity(const Folder& folder) {
    const base::Uuid uuid = base::Uuid::random();
    const fs::path internal = storage_.layout().directory(uuid);
    storage::FileSystem& files = *environment_.fileSystem;
    try {
        const storage::Directories directories(environment_);
        if (folder.settingsURL) {
            directories.create(storage_.layout().internalRoot);
            FileCopy::copyFolder(*folder.settingsURL, internal, files);
        } else {
            directories.create(internal);
        }
        storage_.integrity().acceptTree(internal);
        BubbleMarker::write(folder.url, uuid, environment_);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (passesUnchanged(failure)) throw;
        try {
            if (storage::FileIdentity::exists(files, internal))
                FileCopy::removeItem(internal, files);
        } catch (...) {
            throw EditorError::rollback(failure, std::current_exception());
        }
        throw;
    }
    return uuid;
}

std::optional<BubbleOrigin> FolderScanner::readableOrigin(const base::Uuid& uuid) {
    try {
        return storage_.origin(uuid);
    } catch (...) {
        if (failedRepairs_.contains(uuid)) return std::nullopt;
        throw;
    }
}

// MARK: Repairs

void FolderScanner::resolveExpectingDone(const ScanFinding& finding) {
    if (!repairs_) return;
    const ScanResolution answer = repairs_->resolve(finding);
    if (std::holds_alternative<ScanResolution::Done>(answer.value)) return;
    static constexpr const char* kNames[] = {"migrations",   "migration",
                                             "damaged",      "duplicateIdentity",
                                             "repairFailed", "librarySettingsNeedMigration"};
    brokenContract(kNames[finding.value.index()]);
}

void FolderScanner::repairIfNeeded(const base::Uuid& uuid, const fs::path& folder) {
    if (!repairs_ || !checkedRepairs_.insert(uuid).second) return;
    try {
        resolveExpectingDone(
            ScanFinding{ScanFinding::Damaged{uuid, folder, !skippingSessionLogs_.contains(uuid)}});
    } catch (...) {
        if (passesUnchanged(std::current_exception())) throw;
        noteRepairFailure(uuid, folder, std::current_exception());
    }
}

void FolderScanner::noteRepairFailure(const base::Uuid& uuid, const fs::path& at,
                                      std::exception_ptr error) {
    failedRepairs_.insert(uuid);
    recordBadMeta(at, error);
    try {
        resolveExpectingDone(ScanFinding{ScanFinding::RepairFailed{uuid, error}});
    } catch (...) {
        if (passesUnchanged(std::current_exception())) throw;
        recordBadMeta(at, std::current_exception());
    }
}

}  // namespace velto::core
