#include "VeltoCore/Store/StoreFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Editor/EditorFiles.hpp"
#include "VeltoCore/Files/FileCopy.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/StoreAtomicFile.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

StoreFiles::StoreFiles(StoreLayout layout, storage::StorageEnvironment environment,
                       std::shared_ptr<LibraryGate> gate, std::shared_ptr<StoreCounters> counters,
                       std::shared_ptr<const IntegrityAccepting> integrity, BubbleStorage storage)
    : layout_(std::move(layout)),
      root_(layout_.bubbles()),
      environment_(std::move(environment)),
      gate_(std::move(gate)),
      counters_(std::move(counters)),
      integrity_(std::move(integrity)),
      storage_(std::move(storage)) {}

StoreFiles StoreFiles::open(StoreLayout layout, storage::StorageEnvironment environment) {
    return open(std::move(layout), std::move(environment), nullptr, nullptr, nullptr);
}

StoreFiles StoreFiles::open(StoreLayout layout, storage::StorageEnvironment environment,
                            std::shared_ptr<LibraryGate> gate,
                            std::shared_ptr<StoreCounters> counters,
                            std::shared_ptr<const IntegrityAccepting> integrity) {
    BubbleStorage storage =
        BubbleStorage::open(layout, storage::AtomicFile(environment), integrity);
    return StoreFiles(std::move(layout), std::move(environment), std::move(gate),
                      std::move(counters), std::move(integrity), std::move(storage));
}

LibraryGate& StoreFiles::writingGate() const {
    if (!gate_ || !integrity_ || !counters_) {
        throw std::logic_error("the store's files were opened for reading only");
    }
    return *gate_;
}

fs::path StoreFiles::libraryFile(const fs::path& library) const {
    return layout_.libraryFile(storage::LibraryRoot::resolve(fileSystem(), library));
}

fs::path StoreFiles::linkOnTheWay(const fs::path& candidate) const {
    const auto relative = storage::PathAlias::relative(candidate, layout_.package());
    if (!relative) return candidate;
    storage::FileSystem& files = fileSystem();
    fs::path current(storage::PathAlias::standardized(layout_.package()));
    for (const std::string& component : relative->components()) {
        current /= component;
        // Path-only and not following a final link: the link itself is what is examined.
        const int fd = storage::openNoSymlinks(files, current, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        const storage::UniqueFd opened(files, fd);
        struct ::statx status {};
        if (files.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status) < 0) break;
        if (S_ISLNK(status.stx_mode)) return current;
    }
    return candidate;
}

fs::path StoreFiles::checked(const fs::path& url) const {
    // The text is judged as written: a ".." is refused, never standardised away, since the
    // system would resolve it after any link before it.
    if (!url.is_absolute() || storage::hasParentComponent(url.native())) {
        throw BubbleStoreError::invalidPath(url);
    }
    const fs::path candidate(storage::PathAlias::standardized(url));
    const auto relative = storage::PathAlias::relative(candidate, layout_.package());
    if (!relative || relative->isRoot()) throw BubbleStoreError::invalidPath(url);
    try {
        storage_.checked(candidate);
    } catch (const BubbleStoreError& error) {
        if (error.kind() != BubbleStoreError::Kind::invalidPath) throw;
        throw BubbleStoreError::invalidPath(linkOnTheWay(candidate));
    }
    const auto resolved = storage::NameResolver(fileSystem()).resolve(candidate);
    if (!resolved) {
        const storage::NameResolver::Failure& failure = resolved.error();
        if (failure.kind == storage::NameResolver::Failure::Kind::ambiguous) {
            throw BubbleStoreError::invalidPath(failure.at);
        }
        throw BubbleStoreError::io(candidate, std::make_exception_ptr(StorageError::io(
                                                  failure.at.native(), failure.error)));
    }
    return *resolved;
}

std::optional<std::string> StoreFiles::read(const fs::path& url) const {
    const fs::path file = checked(url);
    try {
        return storage::readAll(fileSystem(), file, BubbleStorage::readLimit);
    } catch (const StorageError& error) {
        // Nothing there, or a file where a folder should be: no file at that path.
        if (error.kind() == StorageError::Kind::io &&
            (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR)) {
            return std::nullopt;
        }
        // A link swapped in after the check.
        if (error.kind() == StorageError::Kind::symbolicLink) {
            throw BubbleStoreError::invalidPath(file);
        }
        throw BubbleStoreError::io(file, std::current_exception());
    }
}

std::optional<BubbleOrigin> StoreFiles::origin(const base::Uuid& uuid) const {
    const auto bytes = read(layout_.origin(uuid));
    if (!bytes) return std::nullopt;
    return BubbleOrigin::decode(*bytes);
}

std::vector<base::Uuid> StoreFiles::uuids() const {
    const fs::path folder = checked(root_);
    storage::FileSystem& files = fileSystem();
    const int fd = storage::openNoSymlinks(files, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -ENOENT) return {};
    if (storage::isLinkRefusal(fd)) throw BubbleStoreError::invalidPath(folder);
    if (fd < 0)
        throw BubbleStoreError::io(folder,
                                   std::make_exception_ptr(StorageError::io(folder.native(), -fd)));
    const storage::UniqueFd opened(files, fd);
    std::vector<base::Uuid> result;
    int failed = 0;
    std::string failedName;
    const int rc = storage::NameResolver::forEachEntry(
        files, fd, [&](std::string_view name, unsigned char type) {
            if (failed) return;
            const auto uuid = base::Uuid::parse(name);
            if (!uuid) return;
            if (type == DT_UNKNOWN) {
                // The listing does not say: the entry itself, a link not followed.
                struct ::statx status {};
                const std::string entry(name);
                const int examined =
                    files.statx(fd, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
                if (examined == -ENOENT) return;
                if (examined < 0) {
                    failed = examined;
                    failedName = entry;
                    return;
                }
                if (S_ISDIR(status.stx_mode)) result.push_back(*uuid);
            } else if (type == DT_DIR) {
                result.push_back(*uuid);
            }
        });
    if (rc < 0)
        throw BubbleStoreError::io(folder,
                                   std::make_exception_ptr(StorageError::io(folder.native(), -rc)));
    if (failed) {
        const fs::path entry = folder / failedName;
        throw BubbleStoreError::io(
            entry, std::make_exception_ptr(StorageError::io(entry.native(), -failed)));
    }
    return result;
}

void StoreFiles::rollBack(const std::vector<fs::path>& created, std::exception_ptr failure) const {
    storage::FileSystem& files = fileSystem();
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) {
        const auto parent = storage::DirectoryHandle::openParent(files, *folder);
        const int rc = parent ? files.unlinkat(parent->fd(), parent->name().c_str(), AT_REMOVEDIR)
                              : parent.error();
        // Gone already, or holding someone else's entries (and then so do its parents).
        if (rc == 0 || rc == -ENOENT || rc == -ENOTEMPTY || rc == -EEXIST) continue;
        throw EditorError::rollback(
            failure, std::make_exception_ptr(StoreAtomicFile::failure(*folder, -rc)));
    }
    std::rethrow_exception(failure);
}

void StoreFiles::write(std::string_view bytes, const fs::path& url) const {
    writingGate().withEntry("write", [&] {
        const fs::path target = checked(url);
        std::vector<fs::path> created;
        try {
            storage_.createParents(BubbleStorage::folderOf(target), created);
            StoreAtomicFile::write(bytes, target, environment_);
            integrity_->accept(target, storage::ContentHash::sha256(bytes));
        } catch (...) {
            rollBack(created, std::current_exception());
        }
    });
}

void StoreFiles::touch(const base::Uuid& uuid, const fs::path& folder, const std::string& name,
                       Time now, std::optional<bool> isOBJContainer) const {
    writingGate().withEntry("touch", [&] {
        const auto existing = origin(uuid);
        const std::optional<bool> flag =
            isOBJContainer ? isOBJContainer : (existing ? existing->isOBJContainer : std::nullopt);
        // Names and paths are text: two spellings of one name are one value.
        if (existing && existing->folderURL && existing->name &&
            base::canonicallyEqual(storage::PathAlias::fold(existing->folderURL->native()),
                                   storage::PathAlias::fold(folder.native())) &&
            base::canonicallyEqual(*existing->name, name) && existing->isOBJContainer == flag &&
            !existing->orphanedAt) {
            return;
        }
        const BubbleOrigin record{folder, name, now, flag, std::nullopt};
        write(record.compactJson(), layout_.origin(uuid));
        counters_->countOrigin();
    });
}

void StoreFiles::markOrphan(const base::Uuid& uuid, Time now) const {
    writingGate().withEntry("markOrphan", [&] {
        BubbleOrigin record = origin(uuid).value_or(BubbleOrigin{.lastSeen = now});
        if (record.orphanedAt) return;
        record.orphanedAt = now;
        const auto bytes = EditorFiles::json(record);
        write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
              layout_.origin(uuid));
    });
}

base::Uuid StoreFiles::clone(const base::Uuid& uuid) const {
    return clone(uuid, base::Uuid::random());
}

base::Uuid StoreFiles::clone(const base::Uuid& uuid, const base::Uuid& fresh) const {
    return writingGate().withEntry("clone", [&] {
        const fs::path source = checked(layout_.directory(uuid));
        const fs::path destination = checked(layout_.directory(fresh));
        std::vector<fs::path> made;
        storage_.createParents(root_, made);
        storage::FileSystem& files = fileSystem();
        EditorFiles::temporary(
            root_,
            [&](const fs::path& temporary) {
                const fs::path copy = temporary / "clone";
                FileCopy::copyFolder(source, copy, files);
                const fs::path meta = copy / "meta.json";
                if (const auto bytes = read(meta)) {
                    BubbleMeta decoded = BubbleMeta::decode(*bytes);
                    if (decoded.isHistory()) {
                        // The copy is an ordinary Bubble: a library has one history Bubble.
                        for (const char* key : {"builtin", "builtinOrder", "role"})
                            decoded.extra.erase(key);
                        StoreAtomicFile::write(decoded.encoded(), meta, environment_);
                    }
                }
                // Exclusive: an internal folder of that name is never merged into.
                const auto from = storage::DirectoryHandle::openParent(files, copy);
                const auto to = storage::DirectoryHandle::openParent(files, destination);
                int rc = !from ? from.error() : !to ? to.error() : 0;
                if (rc == 0) {
                    rc = files.renameat2(from->fd(), from->name().c_str(), to->fd(),
                                         to->name().c_str(), RENAME_NOREPLACE);
                }
                if (rc < 0) throw StoreAtomicFile::failure(destination, -rc);
            },
            files);
        integrity_->acceptTree(destination);
        return fresh;
    });
}

}  // namespace velto::core
