#include "VeltoCore/Store/Package/InternalIntegrity.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <type_traits>
#include <variant>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/AIRuns/Recording/AIRunFiles.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/InternalFingerprint.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

namespace {

constexpr std::array<std::string_view, 3> kFiles{"skill.md", "run.sh", "meta.json"};
constexpr std::array<std::string_view, 2> kFolders{"模板", "提示词·脚本"};

// Far above any baseline: a path and five small fields.
constexpr std::size_t kBaselineLimit = std::size_t{1} << 20;

// The non-empty components of `url` (standardised) below `root`; nothing outside it.
std::optional<std::vector<std::string>> componentsBelow(const fs::path& url, const fs::path& root) {
    try {
        const auto relative =
            storage::PathAlias::relative(fs::path(storage::PathAlias::standardized(url)), root);
        if (!relative) return std::nullopt;
        std::vector<std::string> components;
        for (const std::string& component : relative->components()) {
            if (!component.empty()) components.push_back(component);
        }
        return components;
    } catch (const StorageError&) {
        // A component that is no text names nothing the store keeps.
        return std::nullopt;
    }
}

std::string joined(const std::vector<std::string>& components, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < components.size(); ++i) {
        if (!text.empty()) text += '/';
        text += components[i];
    }
    return text;
}

std::optional<InternalFingerprint> fingerprintOf(const std::optional<AIRunSnapshot::Entry>& entry) {
    if (!entry) return std::nullopt;
    return InternalFingerprint::from(*entry);
}

}  // namespace

std::recursive_mutex& InternalIntegrity::lock() {
    static std::recursive_mutex shared;
    return shared;
}

std::span<const std::string_view> InternalIntegrity::files() {
    return kFiles;
}

std::span<const std::string_view> InternalIntegrity::folders() {
    return kFolders;
}

bool InternalIntegrity::isProtectedFile(std::string_view name) {
    for (std::string_view file : kFiles) {
        if (name == file) return true;
    }
    return false;
}

bool InternalIntegrity::isProtectedFolder(std::string_view name) {
    for (std::string_view folder : kFolders) {
        if (name == folder) return true;
    }
    return false;
}

fs::path InternalIntegrity::integrityFolder() const {
    return layout.package() / "integrity";
}

std::optional<std::pair<base::Uuid, std::string>> InternalIntegrity::protectedPath(
    const fs::path& url) const {
    const auto components = componentsBelow(url, layout.internalRoot);
    if (!components || components->size() < 2) return std::nullopt;
    const auto bubble = base::Uuid::parse(components->front());
    if (!bubble || bubble->lowercaseString() != components->front()) return std::nullopt;
    std::string rest = joined(*components, 1);
    if (!isProtectedFile(rest) && !isProtectedFolder((*components)[1])) return std::nullopt;
    return std::pair{*bubble, std::move(rest)};
}

fs::path InternalIntegrity::baselineURL(const base::Uuid& bubble, std::string_view relative) const {
    return integrityFolder() / bubble.lowercaseString() / "entries" /
           (storage::ContentHash::sha256(relative) + ".json");
}

fs::path InternalIntegrity::object(std::string_view hash) const {
    if (!storage::ContentHash::isDigest(hash)) {
        throw JournalError::invalidRecord("integrity object name: " + std::string(hash));
    }
    return integrityFolder() / "objects" / std::string(hash);
}

fs::path InternalIntegrity::initializedURL(const base::Uuid& bubble) const {
    return integrityFolder() / bubble.lowercaseString() / "initialized.json";
}

std::map<std::string, InternalBaseline> InternalIntegrity::baselines(
    const base::Uuid& bubble) const {
    storage::FileSystem& files = *environment.fileSystem;
    const fs::path folder = integrityFolder() / bubble.lowercaseString() / "entries";
    StorageFiles::requireNoSymlinks(files, folder);
    std::map<std::string, InternalBaseline> result;
    const auto names = listed(files, folder);
    if (!names) return result;
    for (const std::string& name : *names) {
        if (fs::path(name).extension() != ".json") continue;
        const fs::path item = folder / name;
        StorageFiles::requireNoSymlinks(files, item);
        std::string bytes;
        try {
            bytes = storage::readAll(files, item, kBaselineLimit);
        } catch (const StorageError& error) {
            throwCoreError(error, item);
        }
        InternalBaseline baseline = InternalBaseline::fromJson(bytes);
        // The path must be the canonical spelling of a protected item of this Bubble, so a
        // record cannot reach another Bubble's files or any file through "..".
        const auto owner = protectedPath(layout.file(bubble, baseline.path));
        if (!owner || owner->first != bubble || owner->second != baseline.path) {
            throw JournalError::invalidRecord("baseline outside the protected files: " + name);
        }
        if (baselineURL(bubble, baseline.path).filename() != name) {
            throw JournalError::invalidRecord("baseline under another name: " + name);
        }
        std::string path = baseline.path;
        result.insert_or_assign(std::move(path), std::move(baseline));
    }
    return result;
}

std::map<std::string, AIRunSnapshot::Entry> InternalIntegrity::entries(
    const base::Uuid& bubble) const {
    return entries(bubble, true);
}

std::map<std::string, AIRunSnapshot::Entry> InternalIntegrity::entries(const base::Uuid& bubble,
                                                                       bool hashContents) const {
    storage::FileSystem& files = *environment.fileSystem;
    const fs::path folder = layout.directory(bubble);
    StorageFiles::requireNoSymlinks(files, folder);
    std::map<std::string, AIRunSnapshot::Entry> result;
    const auto visit = [&](const auto& self, const fs::path& url,
                           const std::string& relative) -> void {
        auto entry = AIRunFiles::entry(files, url, hashContents);
        if (!entry) return;
        if (entry->kind != AIRunSnapshot::Entry::Kind::directory) {
            result.insert_or_assign(relative, std::move(*entry));
            return;
        }
        const auto names = listed(files, url);
        if (!names) return;
        for (const std::string& name : *names)
            self(self, url / name, relative + "/" + name);
    };
    for (std::string_view name : kFiles)
        visit(visit, folder / name, std::string(name));
    for (std::string_view name : kFolders)
        visit(visit, folder / name, std::string(name));
    return result;
}

void InternalIntegrity::completed(const StepEffect& effect) const {
    std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, StepEffect::Wrote>) {
                accept(value.url, value.sha256);
            } else if constexpr (std::is_same_v<Value, StepEffect::Moved>) {
                // The source counts as gone only once its destination is accepted: a
                // failure leaves its baselines, and the check reports what moved.
                acceptTree(value.to);
                acceptRemoval(value.from);
            } else if constexpr (std::is_same_v<Value, StepEffect::CopiedTree>) {
                acceptTree(value.to);
            } else if constexpr (std::is_same_v<Value, StepEffect::Removed>) {
                acceptRemoval(value.url);
            } else {
                // A folder's own metadata is nothing the baselines hold.
                static_assert(std::is_same_v<Value, StepEffect::DirectoryChanged>);
            }
        },
        effect.value);
}

void InternalIntegrity::accept(const fs::path& url,
                               const std::optional<std::string>& expectedHash) const {
    gate->withEntry("accept", [&] {
        const auto owner = protectedPath(url);
        if (!owner) return;
        acceptStep(owner->first, owner->second, layout.file(owner->first, owner->second),
                   expectedHash);
    });
}

void InternalIntegrity::acceptTree(const fs::path& url) const {
    gate->withEntry("acceptTree", [&] {
        const auto components = componentsBelow(url, layout.internalRoot);
        if (!components || components->empty()) return;
        if (!base::Uuid::parse(components->front())) return;
        if (components->size() >= 2 && !protectedPath(url)) return;
        storage::FileSystem& files = *environment.fileSystem;
        const fs::path here = fs::path(storage::PathAlias::standardized(url));
        // Only the kind decides the way on; the acceptance hashes what it records.
        const auto entry = AIRunFiles::entry(files, here, false);
        if (!entry || entry->kind != AIRunSnapshot::Entry::Kind::directory) {
            accept(here, std::nullopt);
            return;
        }
        if (components->size() >= 2 && !isProtectedFolder((*components)[1])) return;
        StorageFiles::requireNoSymlinks(files, here);
        const auto names = listed(files, here);
        if (!names) return;
        for (const std::string& name : *names)
            acceptTree(here / name);
    });
}

void InternalIntegrity::acceptRemoval(const fs::path& url) const {
    gate->withEntry("acceptRemoval", [&] {
        const auto components = componentsBelow(url, layout.internalRoot);
        if (!components || components->empty()) return;
        const auto bubble = base::Uuid::parse(components->front());
        if (!bubble) return;
        const std::string removed = joined(*components, 1);
        storage::FileSystem& files = *environment.fileSystem;
        for (const auto& [path, baseline] : baselines(*bubble)) {
            const bool below = removed.empty() || path == removed ||
                               (path.size() > removed.size() && path.starts_with(removed) &&
                                path[removed.size()] == '/');
            if (!below) continue;
            const fs::path file = layout.file(*bubble, path);
            if (storage::FileIdentity::exists(files, file)) continue;
            gate->withEntry("accept", [&] {
                const auto owner = protectedPath(file);
                if (!owner) return;
                acceptStep(owner->first, owner->second, file, std::nullopt);
            });
        }
    });
}

void InternalIntegrity::acceptStep(const base::Uuid& bubble, const std::string& relative,
                                   const fs::path& file,
                                   const std::optional<std::string>& expectedHash) const {
    const std::lock_guard held(lock());
    storage::FileSystem& files = *environment.fileSystem;
    StorageFiles::requireNoSymlinks(files, file.parent_path());
    const auto first = AIRunFiles::entry(files, file, true);
    if (expectedHash && (!first || first->hash != *expectedHash))
        throw JournalError::conflict(file);
    if (first && first->kind == AIRunSnapshot::Entry::Kind::directory) return;
    if (first && first->kind == AIRunSnapshot::Entry::Kind::file && first->hash) {
        storeObject(file, *first, *first->hash);
        // The contents were read as `hash` twice (hashed, then copied or found stored); the
        // file must still be that very file, unchanged since: same item, same fingerprint
        // fields and the same change time, which no writer can set back.
        const auto again = AIRunFiles::entry(files, file, false);
        const bool unchanged =
            again && again->kind == first->kind && again->size == first->size &&
            again->modified == first->modified && again->permissions == first->permissions &&
            again->identity == first->identity && again->changed == first->changed;
        if (!unchanged) throw JournalError::conflict(file);
    }
    save(InternalBaseline{relative, fingerprintOf(first)}, baselineURL(bubble, relative),
         environment);
}

void InternalIntegrity::copyObject(const fs::path& file, const AIRunSnapshot::Entry& entry,
                                   const fs::path& stored) const {
    storage::FileSystem& files = *environment.fileSystem;
    StorageFiles::requireNoSymlinks(files, file);
    try {
        const storage::UniqueFd source(files,
                                       storage::FileStream::openRegularForReading(files, file));
        struct ::statx record {};
        const int rc = files.statx(source.get(), "", AT_EMPTY_PATH, storage::kStatusMask, &record);
        if (rc < 0) throw StorageError::io(file.native(), -rc);
        // Only the file that was hashed may fill the object.
        if (storage::FileIdentity::of(storage::FileStatus::from(record)).encode() !=
            entry.identity) {
            throw JournalError::conflict(file);
        }
        storage::Writability::check(files, stored);
        storage::Directories(environment).create(stored.parent_path());
        const storage::FileStream stream = storage::FileStream::over(environment.fileSystem);
        // The object is verified as it is written: what is hashed here is what it holds.
        storage::StagedWrite(environment)
            .run(stored, storage::Staging::unique(),
                 storage::CreationMode::exact(entry.permissions), storage::Durability::full,
                 nullptr, [&](int fd, bool) {
                     if (stream.consume(source.get(), file, fd, stored) != entry.hash) {
                         throw JournalError::conflict(file);
                     }
                 });
    } catch (const StorageError& error) {
        throwCoreError(error, stored);
    }
}

void InternalIntegrity::storeObject(const fs::path& file, const AIRunSnapshot::Entry& entry,
                                    const std::string& hash) const {
    storage::FileSystem& files = *environment.fileSystem;
    const fs::path stored = object(hash);
    StorageFiles::requireNoSymlinks(files, stored);
    if (!storage::FileIdentity::exists(files, stored)) {
        copyObject(file, entry, stored);
        return;
    }
    if (StorageFiles::hash(files, stored) == hash) return;
    // A damaged object would fail every later acceptance of this content for good. The file
    // holds the content the object is named for (the copy verifies it again as it goes), so
    // it replaces the object in one atomic rename.
    copyObject(file, entry, stored);
    base::Logger("Store").notice("Replaced the damaged integrity object {}", hash);
}

void InternalIntegrity::save(bool value, const fs::path& to,
                             const storage::StorageEnvironment& environment) {
    saveEncoded(value ? "true" : "false", to, environment);
}

void InternalIntegrity::save(const InternalBaseline& value, const fs::path& to,
                             const storage::StorageEnvironment& environment) {
    saveEncoded(value.json(), to, environment);
}

void InternalIntegrity::save(const InternalTamper& value, const fs::path& to,
                             const storage::StorageEnvironment& environment) {
    saveEncoded(value.json(), to, environment);
}

void InternalIntegrity::saveEncoded(const std::string& bytes, const fs::path& to,
                                    const storage::StorageEnvironment& environment) {
    storage::FileSystem& files = *environment.fileSystem;
    StorageFiles::requireNoSymlinks(files, to);
    try {
        storage::Writability::check(files, to);
        storage::Directories(environment).create(to.parent_path());
        storage::AtomicFile(environment)
            .write(bytes, to, storage::Durability::full, storage::CreationMode::privateFile(),
                   storage::Staging::unique());
    } catch (const StorageError& error) {
        throwCoreError(error, to);
    }
}

std::optional<std::vector<std::string>> InternalIntegrity::listed(storage::FileSystem& files,
                                                                  const fs::path& folder) {
    const int fd = storage::openNoSymlinks(files, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -ENOENT) return std::nullopt;
    if (storage::isLinkRefusal(fd)) throwCoreError(StorageError::symbolicLink(folder), folder);
    if (fd < 0) throwCoreError(StorageError::io(folder, -fd), folder);
    const storage::UniqueFd owned(files, fd);
    std::vector<std::string> names;
    const int rc = storage::NameResolver::forEachEntry(
        files, fd, [&](std::string_view name) { names.emplace_back(name); });
    if (rc < 0) throwCoreError(StorageError::io(folder, -rc), folder);
    return names;
}

}  // namespace velto::core
