#include "VeltoCore/Index/ItemFingerprint.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>

#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

using storage::FileIdentity;
using storage::FileStatus;

// The status of the item open as `fd`: identity and times describe the very item whose
// content or entries are read next, even if the path is changed meanwhile.
std::optional<FileStatus> statusOf(storage::FileSystem& fs, int fd) {
    struct ::statx record {};
    if (fs.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &record) < 0) return std::nullopt;
    return FileStatus::from(record);
}

std::optional<ItemFingerprint> fileFingerprint(storage::FileSystem& fs,
                                               const std::filesystem::path& url) {
    storage::UniqueFd fd(fs, storage::FileStream::openRegularForReading(fs, url));
    const std::optional<FileStatus> status = statusOf(fs, fd.get());
    if (!status || !status->isRegular()) return std::nullopt;
    // Only a hint: reading works the same without it.
    (void)fs.fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    storage::FileStream reading;
    reading.read = [&fs](int descriptor, void* buffer, size_t count) {
        return fs.read(descriptor, buffer, count);
    };
    std::string sha256 = reading.consume(fd.get(), url, std::nullopt, url);
    return ItemFingerprint{ItemFingerprint::File{FileIdentity::of(*status), std::move(sha256)}};
}

std::optional<ItemFingerprint> folderFingerprint(storage::FileSystem& fs,
                                                 const std::filesystem::path& url) {
    const int opened = storage::openNoSymlinks(
        fs, url, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return std::nullopt;
    storage::UniqueFd fd(fs, opened);
    const std::optional<FileStatus> status = statusOf(fs, fd.get());
    if (!status || !status->isDirectory()) return std::nullopt;

    ItemFingerprint::Directory folder;
    if (storage::NameResolver::forEachEntry(
            fs, fd.get(), [&](std::string_view name) { folder.names.emplace_back(name); }) < 0) {
        return std::nullopt;
    }
    // std::string orders its bytes as unsigned values: a prefix comes first.
    std::sort(folder.names.begin(), folder.names.end());
    folder.identity = FileIdentity::of(*status);
    folder.modifiedSeconds = status->modified.tv_sec;
    folder.modifiedNanoseconds = status->modified.tv_nsec;
    folder.changedSeconds = status->changed.tv_sec;
    folder.changedNanoseconds = status->changed.tv_nsec;
    return ItemFingerprint{std::move(folder)};
}

}  // namespace

std::optional<ItemFingerprint> ItemFingerprint::of(storage::FileSystem& fs,
                                                   const std::filesystem::path& url) {
    if (!url.is_absolute() || storage::hasParentComponent(url.native())) return std::nullopt;
    // A folder's URL may end with "/"; the item is the same.
    const std::filesystem::path at(storage::PathAlias::standardized(url));
    try {
        FileStatus status;
        try {
            status = FileIdentity::stat(fs, at);
        } catch (const storage::StorageError& error) {
            // Only a path that surely leads nowhere is missing; one that cannot be examined
            // (a folder on the way without search permission) may hide anything.
            const bool absent = error.kind() == storage::StorageError::Kind::io &&
                                (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR);
            if (absent) return ItemFingerprint{Missing{}};
            return std::nullopt;
        }
        if (status.isRegular()) return fileFingerprint(fs, at);
        if (status.isDirectory()) return folderFingerprint(fs, at);
    } catch (const std::exception&) {
        // Unreadable: no fingerprint, so the event is never taken for an echo.
    }
    return std::nullopt;
}

}  // namespace velto::core
