#include "VeltoCore/Journal/JournalOwnWrites.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

using storage::FileIdentity;
using storage::FileStatus;
using storage::StorageError;

// The journal's own error for a storage failure at `url`.
JournalError journalError(const std::filesystem::path& url, const StorageError& error) {
    switch (error.kind()) {
        case StorageError::Kind::symbolicLink:
        case StorageError::Kind::invalidRelativePath:
            return JournalError::unsafePath(url);
        default:
            return JournalError::io(url, error.errorNumber() != 0 ? error.errorNumber() : EIO);
    }
}

// The status of the item open as `fd`: identity and times describe the very item whose
// content or entries are read next, even if the path is changed meanwhile.
FileStatus statusOf(storage::FileSystem& fs, int fd, const std::filesystem::path& url) {
    struct ::statx record {};
    const int rc = fs.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &record);
    if (rc < 0) throw JournalError::io(url, -rc);
    return FileStatus::from(record);
}

std::string identityPart(const FileStatus& status) {
    const FileIdentity identity = FileIdentity::of(status);
    return fmt::format("{}:{}:{}:{}", identity.device, identity.inode, identity.birthSeconds,
                       identity.birthNanoseconds);
}

std::string fileFingerprint(storage::FileSystem& fs, const std::filesystem::path& url) {
    storage::UniqueFd fd(fs, storage::FileStream::openRegularForReading(fs, url));
    const FileStatus status = statusOf(fs, fd.get(), url);
    // Only a hint: reading works the same without it.
    (void)fs.fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    storage::FileStream reading;
    reading.read = [&fs](int descriptor, void* buffer, size_t count) {
        return fs.read(descriptor, buffer, count);
    };
    return identityPart(status) + reading.consume(fd.get(), url, std::nullopt, url);
}

std::string folderFingerprint(storage::FileSystem& fs, const std::filesystem::path& url) {
    const int opened = storage::openNoSymlinks(
        fs, url, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (storage::isLinkRefusal(opened)) throw JournalError::unsafePath(url);
    if (opened < 0) throw JournalError::io(url, -opened);
    storage::UniqueFd fd(fs, opened);
    const FileStatus status = statusOf(fs, fd.get(), url);
    if (!status.isDirectory()) throw JournalError::unsafePath(url);

    std::vector<std::string> names;
    const int rc = storage::NameResolver::forEachEntry(
        fs, fd.get(), [&](std::string_view name) { names.emplace_back(name); });
    if (rc < 0) throw JournalError::io(url, -rc);
    std::sort(names.begin(), names.end());

    std::string result =
        fmt::format("{}:{}:{}:{}:{}:", identityPart(status), status.modified.tv_sec,
                    status.modified.tv_nsec, status.changed.tv_sec, status.changed.tv_nsec);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) result.push_back('\0');
        result += names[i];
    }
    return result;
}

}  // namespace

JournalOwnWrites& JournalOwnWrites::shared() {
    static JournalOwnWrites* const instance = new JournalOwnWrites();
    return *instance;
}

std::string JournalOwnWrites::key(const std::filesystem::path& url) {
    // Records may carry paths written where "/var" and "/tmp" are links into "/private".
    return base::normalizeNFC(
        storage::PathAlias::canonical(url.native(), storage::PathAliasTable::macOS()));
}

std::string JournalOwnWrites::fingerprint(storage::FileSystem& fs,
                                          const std::filesystem::path& url) {
    if (!url.is_absolute() || storage::hasParentComponent(url.native())) {
        throw JournalError::unsafePath(url);
    }
    // A folder's URL may end with "/"; the item is the same.
    const std::filesystem::path at(storage::PathAlias::standardized(url));
    try {
        if (!FileIdentity::exists(fs, at)) return "missing";
        const FileStatus status = FileIdentity::stat(fs, at);
        if (status.isRegular()) return fileFingerprint(fs, at);
        if (status.isDirectory()) return folderFingerprint(fs, at);
    } catch (const StorageError& error) {
        throw journalError(url, error);
    }
    throw JournalError::unsafePath(url);
}

void JournalOwnWrites::registerWrites(const Writes& writes, const JournalPaths& paths) {
    const storage::StorageEnvironment& environment = paths.store.environment();
    const auto clock = std::make_shared<const Clock>(environment.now);

    std::vector<Entry> fresh;
    fresh.reserve(writes.urls.size());
    for (const std::filesystem::path& url : writes.urls) {
        std::string print;
        try {
            paths.checked(url, writes.subjects);
            print = fingerprint(*environment.fileSystem, url);
        } catch (const JournalAbort&) {
            throw;
        } catch (const std::exception&) {
            // Not the journal's to remember: its events are processed like any other.
            continue;
        }
        fresh.push_back(Entry{writes.recordID, key(url), std::move(print), (*clock)() + kLifetime,
                              clock, environment.fileSystem, std::nullopt});
    }

    // Expiry asks every entry's own clock; the clocks are read outside the lock, once each.
    std::vector<std::shared_ptr<const Clock>> clocks;
    {
        std::lock_guard guard(lock_);
        std::unordered_set<const Clock*> distinct;
        for (const auto& [path, entry] : entries_) {
            if (distinct.insert(entry.now.get()).second) clocks.push_back(entry.now);
        }
    }
    std::unordered_map<const Clock*, Date> times;
    times.reserve(clocks.size());
    for (const auto& entryClock : clocks)
        times.emplace(entryClock.get(), (*entryClock)());

    // What leaves the registry is released after unlocking: an entry may hold the last
    // reference to its store's clock or file system.
    std::vector<Entry> released;
    std::lock_guard guard(lock_);
    auto release = [&](auto it) {
        released.push_back(std::move(it->second));
        return entries_.erase(it);
    };
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Entries registered meanwhile carry clocks not read here; they are new and stay.
        const auto time = times.find(it->second.now.get());
        if (time != times.end() && time->second > it->second.expires) {
            it = release(it);
        } else {
            ++it;
        }
    }
    for (Entry& entry : fresh) {
        auto [it, inserted] = entries_.try_emplace(entry.path);
        if (!inserted) released.push_back(std::move(it->second));
        it->second = std::move(entry);
    }
    if (entries_.size() > kCapacity) {
        using Position = std::unordered_map<std::string, Entry>::iterator;
        std::vector<Position> order;
        order.reserve(entries_.size());
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            order.push_back(it);
        const auto excess = static_cast<std::ptrdiff_t>(entries_.size() - kCapacity);
        std::nth_element(order.begin(), order.begin() + excess, order.end(),
                         [](const Position& a, const Position& b) {
                             return a->second.expires < b->second.expires;
                         });
        // Erasing one element leaves the other iterators valid.
        for (auto it = order.begin(); it != order.begin() + excess; ++it)
            release(*it);
    }
}

void JournalOwnWrites::acknowledge(const base::Uuid& id, const LibraryTree& tree) {
    const TreeStamp stamp = tree.generatedAt();
    std::lock_guard guard(lock_);
    for (auto& [path, entry] : entries_) {
        if (entry.recordID == id) entry.treeStamp = stamp;
    }
}

bool JournalOwnWrites::contains(const LibraryFileEvent& event, const LibraryTree* tree) const {
    if (event.requiresFullScan) return false;
    try {
        std::optional<Entry> found = entry(event.url);
        if (!found) return false;
        if ((*found->now)() > found->expires) return false;
        if (tree != nullptr && found->treeStamp != tree->generatedAt()) return false;
        return fingerprint(*found->fileSystem, event.url) == found->fingerprint;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<JournalOwnWrites::Entry> JournalOwnWrites::entry(
    const std::filesystem::path& url) const {
    const std::string wanted = key(url);
    std::lock_guard guard(lock_);
    const auto it = entries_.find(wanted);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t JournalOwnWrites::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace velto::core
