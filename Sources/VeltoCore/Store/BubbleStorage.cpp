#include "VeltoCore/Store/BubbleStorage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/FileCopy.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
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

namespace {

std::exception_ptr storageFailure(const fs::path& url, int error) {
    return std::make_exception_ptr(StorageError::io(url.native(), error));
}

}  // namespace

fs::path BubbleStorage::folderOf(const fs::path& url) {
    std::string text = url.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text).parent_path();
}

BubbleStorage::BubbleStorage(StoreLayout layout, storage::AtomicFile files,
                             std::shared_ptr<const IntegrityAccepting> integrity,
                             std::shared_ptr<const storage::TrustedRoot> package)
    : layout_(std::move(layout)),
      files_(std::move(files)),
      integrity_(std::move(integrity)),
      package_(std::move(package)) {}

BubbleStorage BubbleStorage::open(StoreLayout layout, storage::AtomicFile files,
                                  std::shared_ptr<const IntegrityAccepting> integrity) {
    const fs::path package = layout.package();
    std::shared_ptr<const storage::TrustedRoot> trusted;
    try {
        trusted = storage::PathGuard::openRoot(files.staged().environment().fileSystem, package);
    } catch (const StorageError&) {
        throw BubbleStoreError::io(package, std::current_exception());
    }
    return BubbleStorage(std::move(layout), std::move(files), std::move(integrity),
                         std::move(trusted));
}

storage::FileSystem& BubbleStorage::fileSystem() const {
    return *files_.staged().environment().fileSystem;
}

template <class Body>
auto BubbleStorage::access(const fs::path& url, Body&& body) const -> decltype(body()) {
    try {
        return body();
    } catch (const BubbleStoreError&) {
        throw;
    } catch (const StorageError& error) {
        // A link, or a file where a folder belongs: the path does not lead where it says.
        if (error.kind() == StorageError::Kind::symbolicLink ||
            (error.kind() == StorageError::Kind::io && error.errorNumber() == ENOTDIR)) {
            throw BubbleStoreError::invalidPath(error.location());
        }
        throw BubbleStoreError::io(url, std::current_exception());
    } catch (const base::FileError&) {
        throw BubbleStoreError::io(url, std::current_exception());
    } catch (const base::JsonError&) {
        throw BubbleStoreError::io(url, std::current_exception());
    } catch (const DecodingError&) {
        throw BubbleStoreError::io(url, std::current_exception());
    }
}

std::optional<storage::FileStatus> BubbleStorage::statIfPresent(const fs::path& url) const {
    storage::FileSystem& files = fileSystem();
    const int fd = storage::openNoSymlinks(files, url, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -ENOENT) return std::nullopt;
    if (storage::isLinkRefusal(fd)) throw StorageError::symbolicLink(url.native());
    if (fd < 0) throw StorageError::io(url.native(), -fd);
    const storage::UniqueFd opened(files, fd);
    struct ::statx record {};
    if (int rc = files.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &record); rc < 0) {
        throw StorageError::io(url.native(), -rc);
    }
    return storage::FileStatus::from(record);
}

fs::path BubbleStorage::checked(const fs::path& url) const {
    if (!url.is_absolute() || storage::hasParentComponent(url.native()) ||
        !storage::PathAlias::relative(url, layout_.package())) {
        throw BubbleStoreError::invalidPath(url);
    }
    access(url, [&] { storage::PathGuard::requireNoSymlinks(fileSystem(), url); });
    return url;
}

std::optional<std::string> BubbleStorage::read(const fs::path& url) const {
    checked(url);
    const auto status = access(url, [&] { return statIfPresent(url); });
    if (!status) return std::nullopt;
    if (!status->isRegular()) throw BubbleStoreError::invalidPath(url);
    return access(url, [&] { return storage::readAll(fileSystem(), url, readLimit); });
}

void BubbleStorage::createParents(const fs::path& folder, std::vector<fs::path>& created) const {
    if (const auto status = access(folder, [&] { return statIfPresent(folder); })) {
        if (status->isDirectory()) return;
        throw BubbleStoreError::invalidPath(folder);
    }
    createParents(folderOf(folder), created);
    storage::FileSystem& files = fileSystem();
    const auto parent = storage::DirectoryHandle::openParent(files, folder);
    const int rc =
        parent ? files.mkdirat(parent->fd(), parent->name().c_str(), 0777) : parent.error();
    if (rc < 0) {
        if (rc == -EEXIST) {
            // Another writer made it meanwhile; it is theirs, not this write's to remove.
            const auto again = access(folder, [&] { return statIfPresent(folder); });
            if (again && again->isDirectory()) return;
        }
        throw BubbleStoreError::io(folder, storageFailure(folder, -rc));
    }
    created.push_back(folder);
}

void BubbleStorage::rollBack(const std::vector<fs::path>& created,
                             std::exception_ptr failure) const {
    storage::FileSystem& files = fileSystem();
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) {
        const auto parent = storage::DirectoryHandle::openParent(files, *folder);
        const int rc = parent ? files.unlinkat(parent->fd(), parent->name().c_str(), AT_REMOVEDIR)
                              : parent.error();
        if (rc == 0 || rc == -ENOENT) continue;
        // Someone else's entries are in it now: it stays, and so do its parents.
        if (rc == -EEXIST || rc == -ENOTEMPTY) break;
        throw BubbleStoreError::io(*folder, storageFailure(*folder, -rc));
    }
    std::rethrow_exception(failure);
}

storage::WriteReceipt BubbleStorage::write(std::string_view bytes, const fs::path& url) const {
    checked(url);
    const auto status = access(url, [&] { return statIfPresent(url); });
    if (status && !status->isRegular()) throw BubbleStoreError::invalidPath(url);
    std::vector<fs::path> created;
    std::optional<storage::WriteReceipt> receipt;
    try {
        createParents(folderOf(url), created);
        receipt = access(url, [&] {
            return files_.write(bytes, url, storage::Durability::visible,
                                storage::CreationMode::privateFile(), storage::Staging::unique());
        });
    } catch (...) {
        rollBack(created, std::current_exception());
    }
    integrity_->accept(url, storage::ContentHash::sha256(bytes));
    return *receipt;
}

std::optional<BubbleOrigin> BubbleStorage::origin(const base::Uuid& uuid) const {
    const fs::path url = layout_.origin(uuid);
    const auto bytes = read(url);
    if (!bytes) return std::nullopt;
    return access(url, [&] { return BubbleOrigin::decode(*bytes); });
}

bool BubbleStorage::touch(const base::Uuid& uuid, const fs::path& folder, const std::string& name,
                          Time now, std::optional<bool> isOBJContainer) const {
    const auto existing = origin(uuid);
    const std::optional<bool> flag =
        isOBJContainer ? isOBJContainer : (existing ? existing->isOBJContainer : std::nullopt);
    if (existing && existing->folderURL &&
        storage::PathAlias::canonical(*existing->folderURL) ==
            storage::PathAlias::canonical(folder) &&
        existing->name == name && existing->isOBJContainer == flag && !existing->orphanedAt) {
        return false;
    }
    const BubbleOrigin record{folder, name, now, flag, std::nullopt};
    const fs::path url = layout_.origin(uuid);
    write(access(url, [&] { return record.compactJson(); }), url);
    return true;
}

void BubbleStorage::markOrphan(const base::Uuid& uuid, Time now) const {
    BubbleOrigin record = origin(uuid).value_or(BubbleOrigin{.lastSeen = now});
    if (record.orphanedAt) return;
    record.orphanedAt = now;
    const fs::path url = layout_.origin(uuid);
    write(access(url, [&] { return record.prettyJson(); }), url);
}

std::vector<base::Uuid> BubbleStorage::uuids() const {
    const fs::path folder = checked(layout_.bubbles());
    if (!access(folder, [&] { return statIfPresent(folder); })) return {};
    std::vector<std::string> names = access(folder, [&] {
        storage::FileSystem& files = fileSystem();
        const int fd = storage::openNoSymlinks(files, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (storage::isLinkRefusal(fd)) throw StorageError::symbolicLink(folder.native());
        if (fd < 0) throw StorageError::io(folder.native(), -fd);
        const storage::UniqueFd opened(files, fd);
        std::vector<std::string> listed;
        const int rc = storage::NameResolver::forEachEntry(
            files, fd, [&](std::string_view name) { listed.emplace_back(name); });
        if (rc < 0) throw StorageError::io(folder.native(), -rc);
        return listed;
    });
    std::sort(names.begin(), names.end());
    std::vector<base::Uuid> result;
    for (const std::string& name : names) {
        const auto uuid = base::Uuid::parse(name);
        if (!uuid) continue;
        const fs::path entry = checked(folder / name);
        const auto status = access(entry, [&] { return statIfPresent(entry); });
        if (status && status->isDirectory()) result.push_back(*uuid);
    }
    return result;
}

base::Uuid BubbleStorage::clone(const base::Uuid& uuid) const {
    return clone(uuid, base::Uuid::random());
}

base::Uuid BubbleStorage::clone(const base::Uuid& uuid, const base::Uuid& fresh) const {
    const fs::path source = checked(layout_.directory(uuid));
    const fs::path destination = layout_.directory(fresh);
    const fs::path temporary = layout_.bubbles() / ("." + fresh.uuidString() + ".tmp");
    access(source, [&] {
        checked(temporary);
        if (statIfPresent(temporary)) throw BubbleStoreError::invalidPath(temporary);
        storage::FileSystem& files = fileSystem();
        try {
            FileCopy::copyFolder(source, temporary, files);
            const fs::path meta = temporary / "meta.json";
            if (const auto bytes = read(meta)) {
                BubbleMeta decoded = BubbleMeta::decode(*bytes);
                if (decoded.isHistory()) {
                    // The copy is an ordinary Bubble: only one history Bubble per library.
                    for (const char* key : {"builtin", "builtinOrder", "role"})
                        decoded.extra.erase(key);
                    base::JsonWriter writer(
                        base::JsonWriteOptions{.sortedKeys = true, .escapeSlashes = true});
                    decoded.encode(writer);
                    files_.write(writer.take(), meta, storage::Durability::visible,
                                 storage::CreationMode::privateFile(), storage::Staging::unique());
                }
            }
            files_.rename(temporary, destination);
        } catch (...) {
            if (storage::FileIdentity::exists(files, temporary)) {
                FileCopy::removeItem(temporary, files);
            }
            throw;
        }
    });
    integrity_->acceptTree(destination);
    return fresh;
}

void BubbleStorage::reconcile(const std::unordered_set<base::Uuid>& found,
                              const storage::LibraryRoot& library,
                              const FailureHandler& onFailure) const {
    const Time now =
        std::chrono::floor<std::chrono::microseconds>(files_.staged().environment().now());
    for (const base::Uuid& uuid : uuids()) {
        if (found.contains(uuid)) continue;
        try {
            const auto record = origin(uuid);
            // Folders of other libraries, and records that name no place in this one, are
            // not this scan's to judge.
            if (!record || !record->folderURL) continue;
            const auto relative = storage::PathAlias::relative(*record->folderURL, library.url());
            if (!relative || relative->isRoot()) continue;
            markOrphan(uuid, now);
        } catch (const std::exception&) {
            onFailure(uuid, std::current_exception());
        }
    }
}

}  // namespace velto::core
