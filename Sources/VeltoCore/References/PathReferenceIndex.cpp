#include "VeltoCore/References/PathReferenceIndex.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

const base::Logger& log() {
    static const base::Logger instance("PathReference");
    return instance;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// At `prefix` or below it.
bool atOrBelow(std::string_view path, std::string_view prefix) {
    return path == prefix ||
           (path.size() > prefix.size() && startsWith(path, prefix) && path[prefix.size()] == '/');
}

}  // namespace

PathReferenceIndex::PathReferenceIndex(storage::LibraryRoot root, StoreFiles storage,
                                       storage::StorageEnvironment environment,
                                       std::shared_ptr<LibraryGate> gate)
    : root_(std::move(root)),
      storage_(std::move(storage)),
      environment_(std::move(environment)),
      gate_(std::move(gate)),
      url_(storage_.layout().libraryStorage(root_) / std::string(PathReferenceSnapshot::kFileName)),
      internalPrefix_(canonical(storage_.layout().internalRoot) + "/"),
      snapshot_(canonical(root_.url())) {
    rebuildLookup();
}

std::string PathReferenceIndex::canonical(const fs::path& url) {
    return canonicalReferencePath(url.native());
}

fs::path PathReferenceIndex::rulesURL() const {
    return url_.parent_path() / std::string(PathReferenceLimits::kRulesFileName);
}

PathReferenceSummary PathReferenceIndex::summary() const {
    PathReferenceSummary summary = PathReferenceSummary::of(snapshot_);
    summary.scannedFiles = scannedFiles;
    summary.lastError = lastError_;
    return summary;
}

void PathReferenceIndex::load() {
    if (loaded) return;
    StorageFiles::requireNoSymlinks(*environment_.fileSystem, url_);
    if (storage::FileIdentity::exists(*environment_.fileSystem, url_)) {
        try {
            const std::optional<std::string> bytes = storage_.read(url_);
            if (bytes) {
                PathReferenceSnapshot stored = PathReferenceSnapshot::decode(*bytes);
                if (stored.version != PathReferenceSnapshot::kVersion ||
                    stored.root != snapshot_.root)
                    throw JournalError::invalidRecord();
                validate(stored);
                snapshot_ = std::move(stored);
                built = true;
                rebuildLookup();
            }
        } catch (const std::exception& error) {
            // A damaged or foreign index is rebuilt by the next full rescan.
            record(error);
        }
    }
    readRules();
    loaded = true;
}

void PathReferenceIndex::flush() {
    if (!dirty) return;
    StorageFiles::requireNoSymlinks(*environment_.fileSystem, url_);
    const std::string bytes = snapshot_.encode();
    try {
        storage::Writability::check(*environment_.fileSystem, url_);
        storage::Directories(environment_).create(url_.parent_path());
        storage::AtomicFile(environment_)
            .write(bytes, url_, storage::Durability::barrier, storage::CreationMode::privateFile());
    } catch (const storage::StorageError& error) {
        throwCoreError(error, url_);
    }
    dirty = false;
}

void PathReferenceIndex::record(const std::exception& error) noexcept {
    try {
        lastError_ = ErrorDescription::describe(error);
        log().error("路径索引：{}", *lastError_);
    } catch (...) {
        // Out of memory while describing a failure: nothing better is left to do with it.
    }
}

void PathReferenceIndex::rebuildLookup() {
    std::map<std::string, std::string> previous;
    for (const auto& [path, key] : owners_)
        previous[key] = path;

    // Owner key -> (former path, current path) of the owners that moved.
    std::map<std::string, std::pair<std::string, std::string>> moves;
    for (const auto& [key, path] : previous) {
        const auto target = snapshot_.targets.find(key);
        if (target != snapshot_.targets.end() && target->second.path != path)
            moves.emplace(key, std::pair(path, target->second.path));
    }
    // A routine rescan moves nothing: the documents are only re-keyed when an owner moved.
    if (!moves.empty()) {
        std::map<std::string, PathReferenceFile> files;
        for (auto& [path, file] : snapshot_.files) {
            std::string moved = path;
            const auto move = moves.find(file.owner);
            if (move != moves.end()) {
                const auto& [before, after] = move->second;
                if (path.size() > before.size() && startsWith(path, before) &&
                    path[before.size()] == '/')
                    moved = after + path.substr(before.size());
            }
            file.path = moved;
            files.insert_or_assign(std::move(moved), std::move(file));
        }
        snapshot_.files = std::move(files);
    }

    PathReferenceParser::Options options;
    std::shared_ptr<storage::FileSystem> fileSystem = environment_.fileSystem;
    options.isFolder = [fileSystem](const std::string& path) {
        try {
            return storage::FileIdentity::stat(*fileSystem, path).isDirectory();
        } catch (const std::exception&) {
            return false;
        }
    };
    parser_ = std::make_unique<PathReferenceParser>(snapshot_.root, snapshot_.targets,
                                                    snapshot_.variables,
                                                    base::folders::home().native(), options);

    owners_.clear();
    for (const auto& [key, target] : snapshot_.targets) {
        if (target.present) owners_[target.path] = key;
    }
    reverse_.clear();
    for (const auto& [path, file] : snapshot_.files) {
        for (const PathReference& reference : file.references) {
            if (reference.targetUUID) reverse_[*reference.targetUUID].insert(path);
        }
    }
}

void PathReferenceIndex::setTarget(const std::string& key, const std::string& path, bool present) {
    const std::string canonicalPath = canonical(fs::path(path));
    auto existing = snapshot_.targets.find(key);
    if (existing != snapshot_.targets.end() && existing->second.path == canonicalPath &&
        existing->second.present == present)
        return;
    PathReferenceTarget target;
    target.path = canonicalPath;
    if (existing != snapshot_.targets.end()) {
        target = existing->second;
        const std::string old = target.path;
        if (old != canonicalPath) {
            if (std::ranges::find(target.aliases, old) == target.aliases.end())
                target.aliases.push_back(old);
            const std::string inside = snapshot_.root + "/";
            if (startsWith(old, inside)) {
                const std::string rest = old.substr(inside.size());
                if (!target.relativeAliases) target.relativeAliases.emplace();
                if (std::ranges::find(*target.relativeAliases, rest) ==
                    target.relativeAliases->end())
                    target.relativeAliases->push_back(rest);
            }
        }
        target.path = canonicalPath;
    }
    target.present = present;
    snapshot_.targets[key] = std::move(target);
    ++mappingVersion;
    dirty = true;
}

void PathReferenceIndex::storeTarget(const std::string& key, PathReferenceTarget target) {
    auto existing = snapshot_.targets.find(key);
    if (existing != snapshot_.targets.end() && existing->second == target) return;
    snapshot_.targets.insert_or_assign(key, std::move(target));
    ++mappingVersion;
    dirty = true;
}

void PathReferenceIndex::updateTargets(const LibraryTree& tree) {
    load();
    const std::int64_t before = mappingVersion;
    std::set<std::string> keys;
    for (const Bubble& bubble : tree.allBubbles()) {
        if (bubble.uuid()) keys.insert(pathReferenceTargetKey(*bubble.uuid()));
    }
    for (auto& [key, target] : snapshot_.targets) {
        if (!keys.contains(key) && target.present) {
            target.present = false;
            dirty = true;
            ++mappingVersion;
        }
    }
    for (const Bubble& bubble : tree.allBubbles()) {
        if (bubble.uuid()) setTarget(pathReferenceTargetKey(*bubble.uuid()), bubble.url(), true);
    }
    if (mappingVersion != before) rebuildLookup();
    needsOriginSync = false;
}

void PathReferenceIndex::reconcile(const LibraryTree& tree) {
    updateTargets(tree);
    std::set<std::string> found;
    for (const fs::path& scope : outerScopes())
        scanDirectory(scope, found);
    std::vector<std::string> gone;
    for (const auto& [path, file] : snapshot_.files) {
        if (!found.contains(path)) gone.push_back(path);
    }
    for (const std::string& path : gone)
        replaceFile(std::nullopt, path);
    built = true;
    reparsing.clear();
    bootstrapBases.clear();
    bootstrapFiles.clear();
    rebuildLookup();
    flush();
}

void PathReferenceIndex::update(const std::vector<LibraryFileEvent>& events,
                                const LibraryTree& tree) {
    if (!built || std::ranges::any_of(events, &LibraryFileEvent::requiresFullScan)) {
        reconcile(tree);
        return;
    }
    updateTargets(tree);
    for (const LibraryFileEvent& event : events) {
        if (!event.isDirectory) {
            try {
                readFile(event.url, true, std::nullopt);
            } catch (const std::exception& error) {
                // One unreadable document must not cost the events after it; its former
                // entry stays until a later read succeeds.
                record(error);
            }
        } else if (event.directoryStructureChanged) {
            std::set<std::string> found;
            if (storage::FileIdentity::exists(*environment_.fileSystem, event.url))
                scanDirectory(event.url, found);
            const std::string prefix = canonical(event.url) + "/";
            std::vector<std::string> gone;
            for (const auto& [path, file] : snapshot_.files) {
                if (startsWith(path, prefix) && !found.contains(path)) gone.push_back(path);
            }
            for (const std::string& path : gone)
                replaceFile(std::nullopt, path);
        }
    }
    rebuildLookup();
    flush();
}

void PathReferenceIndex::refreshTarget(const base::Uuid& uuid) {
    const std::optional<BubbleOrigin> origin = storage_.origin(uuid);
    if (!origin || !origin->folderURL) return;
    if (!storage::PathAlias::relative(*origin->folderURL, root_.url())) return;
    const bool present = !origin->orphanedAt && storage::FileIdentity::exists(
                                                    *environment_.fileSystem, *origin->folderURL);
    setTarget(pathReferenceTargetKey(uuid), origin->folderURL->native(), present);
}

void PathReferenceIndex::completed(const ReferenceCompletion& completion) {
    if (!built) return;
    if (completion.isFixup) {
        for (const ReferenceCompletion::Effect& effect : completion.effects) {
            if (const auto* wrote = std::get_if<ReferenceCompletion::Wrote>(&effect))
                readFile(wrote->url, true, std::nullopt);
        }
        return;
    }
    const std::int64_t before = mappingVersion;
    for (const base::Uuid& subject : completion.subjects)
        refreshTarget(subject);
    if (mappingVersion != before) rebuildLookup();

    storage::FileSystem& files = *environment_.fileSystem;
    for (const ReferenceCompletion::Effect& effect : completion.effects) {
        std::visit(
            [&](const auto& change) {
                using Change = std::decay_t<decltype(change)>;
                if constexpr (std::is_same_v<Change, ReferenceCompletion::Wrote>) {
                    readFile(change.url, true, std::nullopt);
                } else if constexpr (std::is_same_v<Change, ReferenceCompletion::Moved>) {
                    std::set<std::string> found;
                    scanDirectory(change.to, found);
                    readFile(change.to, true, std::nullopt);
                    if (!storage::FileIdentity::exists(files, change.from))
                        removeFiles(change.from);
                } else if constexpr (std::is_same_v<Change, ReferenceCompletion::Copied>) {
                    std::set<std::string> found;
                    scanDirectory(change.to, found);
                    readFile(change.to, true, std::nullopt);
                } else {
                    if (!change.ifMissing || !storage::FileIdentity::exists(files, change.url))
                        removeFiles(change.url);
                }
            },
            effect);
    }
    flush();
}

void PathReferenceIndex::removeFiles(const fs::path& url) {
    const std::string path = canonical(url);
    std::vector<std::string> gone;
    for (const auto& [key, file] : snapshot_.files) {
        if (atOrBelow(key, path)) gone.push_back(key);
    }
    for (const std::string& key : gone)
        replaceFile(std::nullopt, key);
}

void PathReferenceIndex::replaceFile(std::optional<PathReferenceFile> file,
                                     const std::string& path) {
    auto existing = snapshot_.files.find(path);
    if (existing != snapshot_.files.end()) {
        for (const PathReference& reference : existing->second.references) {
            if (!reference.targetUUID) continue;
            auto set = reverse_.find(*reference.targetUUID);
            if (set != reverse_.end()) set->second.erase(path);
        }
    }
    if (file) {
        for (const PathReference& reference : file->references) {
            if (reference.targetUUID) reverse_[*reference.targetUUID].insert(path);
        }
        snapshot_.files.insert_or_assign(path, std::move(*file));
    } else if (existing != snapshot_.files.end()) {
        snapshot_.files.erase(existing);
    }
    dirty = true;
}

void PathReferenceIndex::synchronizeOrigins() {
    if (!needsOriginSync) return;
    std::vector<std::string> keys;
    for (const auto& [key, target] : snapshot_.targets)
        keys.push_back(key);
    for (const std::string& key : keys) {
        const std::optional<base::Uuid> uuid = base::Uuid::parse(key);
        if (!uuid) continue;
        refreshTarget(*uuid);
    }
    needsOriginSync = false;
    rebuildLookup();
}

}  // namespace velto::core
