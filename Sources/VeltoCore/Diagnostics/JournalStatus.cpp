#include "VeltoCore/Diagnostics/JournalStatus.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

bool hasExtension(std::string_view name, std::string_view extension) {
    return name.size() > extension.size() + 1 && name.ends_with(extension) &&
           name[name.size() - extension.size() - 1] == '.';
}

struct Folder {
    JournalStatus::Counts counts;
    std::optional<JournalStatus::Time> oldest;
};

Folder readFolder(storage::FileSystem& fs, const fs::path& folder, bool withTimes) {
    Folder result;
    auto handle = storage::DirectoryHandle::open(fs, folder);
    if (!handle) {
        if (handle.error() == -ENOENT) return result;
        if (storage::isLinkRefusal(handle.error()))
            throw storage::StorageError::symbolicLink(folder.string());
        throw storage::StorageError::io(folder.string(), -handle.error());
    }
    std::vector<std::string> records;
    const int rc =
        storage::NameResolver::forEachEntry(fs, handle->fd(), [&](std::string_view name) {
            if (hasExtension(name, "json")) {
                ++result.counts.json;
                if (withTimes) records.emplace_back(name);
            } else if (hasExtension(name, "corrupt")) {
                ++result.counts.corrupt;
            }
        });
    if (rc < 0) throw storage::StorageError::io(folder.string(), -rc);
    for (const std::string& name : records) {
        struct ::statx status {};
        // A record removed since the listing has no time to give.
        if (fs.statx(handle->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME, &status) < 0) {
            continue;
        }
        const JournalStatus::Time time{std::chrono::seconds(status.stx_mtime.tv_sec) +
                                       std::chrono::microseconds(status.stx_mtime.tv_nsec / 1000)};
        if (!result.oldest || time < *result.oldest) result.oldest = time;
    }
    return result;
}

}  // namespace

JournalStatus JournalStatus::read(storage::FileSystem& fs, const fs::path& journal) {
    JournalStatus status;
    Folder active = readFolder(fs, journal / "active", true);
    status.active = active.counts;
    status.oldestActiveModification = active.oldest;
    status.attention = readFolder(fs, journal / "attention", false).counts;
    status.history = readFolder(fs, journal / "history", false).counts;
    return status;
}

}  // namespace velto::core
