#include "VeltoCore/Diagnostics/JournalStatus.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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

Folder readFolder(storage::FileSystem& fs, const fs::path& folder) {
    Folder result;
    auto handle = storage::DirectoryHandle::open(fs, folder);
    if (!handle) {
        if (handle.error() == -ENOENT) return result;
        if (storage::isLinkRefusal(handle.error()))
            throw storage::StorageError::symbolicLink(folder.string());
        throw storage::StorageError::io(folder.string(), -handle.error());
    }
    std::vector<std::string> names;
    const int rc =
        storage::NameResolver::forEachEntry(fs, handle->fd(), [&](std::string_view name) {
            if (hasExtension(name, "json") || hasExtension(name, "corrupt"))
                names.emplace_back(name);
        });
    if (rc < 0) throw storage::StorageError::io(folder.string(), -rc);
    for (const std::string& name : names) {
        struct ::statx status {};
        const int examined = fs.statx(handle->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW,
                                      STATX_TYPE | STATX_MTIME, &status);
        // A record archived or removed since the listing is no longer in this folder.
        if (examined == -ENOENT) continue;
        if (examined < 0) throw storage::StorageError::io((folder / name).string(), -examined);
        // A folder or a link named like a record is no record.
        if (!S_ISREG(status.stx_mode)) continue;
        if (!(status.stx_mask & STATX_MTIME))
            throw storage::StorageError::io((folder / name).string(), EIO);
        ++(hasExtension(name, "json") ? result.counts.json : result.counts.corrupt);
        const JournalStatus::Time time{std::chrono::seconds(status.stx_mtime.tv_sec) +
                                       std::chrono::microseconds(status.stx_mtime.tv_nsec / 1000)};
        if (!result.oldest || time < *result.oldest) result.oldest = time;
    }
    return result;
}

}  // namespace

JournalStatus JournalStatus::read(storage::FileSystem& fs, const fs::path& journal) {
    JournalStatus status;
    Folder active = readFolder(fs, journal / "active");
    status.active = active.counts;
    status.oldestActiveModification = active.oldest;
    status.attention = readFolder(fs, journal / "attention").counts;
    status.history = readFolder(fs, journal / "history").counts;
    return status;
}

}  // namespace velto::core
