#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/Operations/OrphanRestoration.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// The transparent depth of the rescan after a restore.
constexpr int kScanDepth = 3;

struct InstalledStore {
    std::mutex mutex;
    std::shared_ptr<BubbleStore> store;
};

InstalledStore& installedStore() {
    static InstalledStore slot;
    return slot;
}

BubbleOrigin::Time nowOf(const storage::StorageEnvironment& environment) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(environment.now());
}

// A path as the store compares folders: standardised, "/private" aliases folded.
std::string comparable(const fs::path& url) {
    return storage::PathAlias::fold(storage::PathAlias::standardized(url));
}

// Whether the folder `root` holds `path` strictly below it.
bool holds(const std::string& root, const std::string& path) {
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return path.size() > prefix.size() && path.starts_with(prefix);
}

// The last component of a folder URL, a final separator ignored.
std::string lastComponent(const fs::path& url) {
    const std::string text = storage::PathAlias::standardized(url);
    return text.substr(text.rfind('/') + 1);
}

// A Bubble's or a file's new name: not blank, not hidden, no path separator, colon,
// backslash or NUL.
void validateName(const std::string& name) {
    const auto blank = name.find_first_not_of(" \t\n\r\v\f");
    if (blank == std::string::npos || name.starts_with('.') ||
        name.find_first_of(std::string("/:\\\0", 4)) != std::string::npos) {
        throw EditorError::invalidName(name);
    }
}

// The folder `url` when it is absolute, free of "..", and every folder from the top down is
// an ordinary folder that exists; rebuilt component by component.
fs::path checkedSource(const fs::path& url, storage::FileSystem& files) {
    if (!url.is_absolute() || storage::hasParentComponent(url.native())) {
        throw EditorError::crossFormat("源目录路径无效");
    }
    fs::path current("/");
    for (const fs::path& component : fs::path(storage::PathAlias::standardized(url))) {
        if (component == "/" || component.empty()) continue;
        current /= component;
        struct ::statx status {};
        const int rc =
            files.statx(AT_FDCWD, current.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
        if (rc < 0) throw storage::StorageError::io(current.native(), -rc);
        if (!S_ISDIR(status.stx_mode)) {
            throw EditorError::crossFormat("源路径不是普通目录：" + current.native());
        }
    }
    return current;
}

// The names in `folder`, sorted; none when it does not exist. A folder reached through a
// link is refused.
std::optional<std::vector<std::string>> listed(storage::FileSystem& files, const fs::path& folder) {
    auto handle = storage::DirectoryHandle::open(files, folder);
    if (!handle) {
        if (handle.error() == -ENOENT || handle.error() == -ENOTDIR) return std::nullopt;
        if (storage::isLinkRefusal(handle.error()))
            throw storage::StorageError::symbolicLink(folder.native());
        throw storage::StorageError::io(folder.native(), -handle.error());
    }
    std::vector<std::string> names;
    const int rc = storage::NameResolver::forEachEntry(
        files, handle->fd(), [&](std::string_view name) { names.emplace_back(name); });
    if (rc < 0) throw storage::StorageError::io(folder.native(), -rc);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// --- The installed store ------------------------------------------------------------------

const base::TaskLocal<std::shared_ptr<BubbleStore>>& BubbleStore::contextualStore() {
    static const base::TaskLocal<std::shared_ptr<BubbleStore>> bound{nullptr};
    return bound;
}

std::shared_ptr<BubbleStore> BubbleStore::shared() {
    if (auto bound = contextualStore().get()) return bound;
    InstalledStore& slot = installedStore();
    {
        std::lock_guard lock(slot.mutex);
        if (slot.store) return slot.store;
    }
    base::Logger("Store").fault("no Bubble store was installed");
    std::fputs("BubbleStore: no Bubble store was installed\n", stderr);
    std::abort();
}

void BubbleStore::install(std::shared_ptr<BubbleStore> store) {
    InstalledStore& slot = installedStore();
    std::lock_guard lock(slot.mutex);
    slot.store = std::move(store);
}

// --- The store's files ----------------------------------------------------------------------

StoreFiles BubbleStore::storeFiles() const {
    return StoreFiles::open(setup_.layout, setup_.environment, setup_.gate, counters_,
                            setup_.integrity);
}

std::optional<BubbleOrigin> BubbleStore::origin(const base::Uuid& uuid) const {
    return StoreFiles::open(setup_.layout, setup_.environment).origin(uuid);
}

fs::path BubbleStore::directory(const base::Uuid& uuid) const {
    return setup_.layout.directory(uuid) / "";
}

fs::path BubbleStore::libraryBoards(const fs::path& root) const {
    return setup_.layout.libraryBoards(root);
}

// --- Orphans --------------------------------------------------------------------------------

std::vector<BubbleOrphan> BubbleStore::orphans() const {
    const StoreFiles files = StoreFiles::open(setup_.layout, setup_.environment);
    std::vector<BubbleOrphan> found;
    for (const base::Uuid& uuid : files.uuids()) {
        std::optional<BubbleOrigin> record = files.origin(uuid);
        if (!record || !record->orphanedAt) continue;
        const BubbleOrigin::Time since = *record->orphanedAt;
        found.push_back(BubbleOrphan{uuid, since, std::move(*record)});
    }
    return found;
}

void BubbleStore::markOrphan(const base::Uuid& uuid) {
    storeFiles().markOrphan(uuid, nowOf(setup_.environment));
}

void BubbleStore::purgeOrphans(std::chrono::seconds olderThan) {
    setup_.gate->withEntry("purgeOrphans", [&] {
        const StoreFiles files = storeFiles();
        const BubbleOrigin::Time now = nowOf(setup_.environment);
        storage::FileSystem& fileSystem = *setup_.environment.fileSystem;
        for (const BubbleOrphan& orphan : orphans()) {
            if (now - orphan.since < olderThan) continue;
            if (const auto& folder = orphan.lastSeenFolder();
                folder && BubbleMarker::read(*folder, fileSystem) == orphan.uuid) {
                // The folder is back under its identity: it is linked again, not purged.
                files.touch(orphan.uuid, *folder, orphan.name().value_or(lastComponent(*folder)),
                            now, std::nullopt);
                continue;
            }
            const fs::path internal = files.checked(setup_.layout.directory(orphan.uuid));
            if (!setup_.recycle) throw BubbleStoreError::recyclerUnavailable();
            setup_.recycle(internal);
        }
    });
}

fs::path BubbleStore::restorationRoot(const fs::path& target, const base::Uuid& uuid) {
    const std::string path = comparable(target);
    std::optional<std::string> deepest;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, journal] : journals_) {
            const std::string root = comparable(key);
            if (holds(root, path) && (!deepest || root.size() > deepest->size())) deepest = root;
        }
    }
    if (deepest) return *deepest;

    storage::FileSystem& files = *setup_.environment.fileSystem;
    const fs::path libraries = setup_.layout.package() / "libraries";
    for (const std::string& key : listed(files, libraries).value_or(std::vector<std::string>{})) {
        const fs::path history = libraries / key / "journal" / "history";
        for (const std::string& name :
             listed(files, history).value_or(std::vector<std::string>{})) {
            if (!name.ends_with(".json")) continue;
            std::optional<ChangeRecord> record;
            try {
                record = LegacyRecordCodec::read(history / name, files);
            } catch (const std::exception& error) {
                // A record that cannot be read names no library; the journal deals with it.
                base::Logger("Store").info("restorationRoot skips {}: {}", name, error.what());
                continue;
            }
            if (std::find(record->subjects.begin(), record->subjects.end(), uuid) ==
                record->subjects.end())
                continue;
            const std::string root = comparable(record->library.fileRoot);
            if (holds(root, path)) return record->library.fileRoot;
        }
    }
    return fs::path(storage::PathAlias::standardized(target)).parent_path();
}

void BubbleStore::restoreOrphan(const base::Uuid& uuid, const fs::path& target) {
    setup_.gate->withEntry("restoreOrphan", [&] {
        storage::FileSystem& files = *setup_.environment.fileSystem;
        const std::string name = lastComponent(target);
        validateName(name);
        const fs::path parent =
            checkedSource(fs::path(storage::PathAlias::standardized(target)).parent_path(), files);
        const fs::path folder = parent / name;
        const fs::path root = restorationRoot(folder, uuid);

        const std::shared_ptr<LibraryIndex> index = setup_.gate->withEntry(
            "libraryIndex", [&] { return libraryIndex(root, std::nullopt, false); });
        LibraryIndex::Busy busy(*index);

        const std::shared_ptr<ChangeJournal> changes = journal(root);
        std::optional<ChangeOutcome> outcome;
        {
            auto held = changes->enter();
            changes->recover(held);
            const OrphanRestoration restoration{
                storage::LibraryRoot::resolve(files, root),
                BubbleStorage::open(setup_.layout, storage::AtomicFile(setup_.environment),
                                    setup_.integrity)};
            const ChangePlan plan = restoration.plan(uuid, folder);
            outcome = changes->submitLegacy(held, plan, std::nullopt, {}, {});
        }
        const LibraryTree tree = scan(root, 3);
        JournalOwnWrites::shared().acknowledge(outcome->id, tree);
        index->publish(tree, false);
    });
}

}  // namespace velto::core
