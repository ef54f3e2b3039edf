#include "VeltoStorage/Files/SystemRecycler.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace fs = std::filesystem;

namespace {

// Runs syncs; 0, or the negated errno of the first that failed.
template <typename Syncs>
int syncFailure(Syncs&& syncs) {
    try {
        syncs();
        return 0;
    } catch (const StorageError& error) {
        return -(error.errorNumber() ? error.errorNumber() : EIO);
    }
}

std::filesystem::path dataHomeFor(const fs::path& home) {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (value != nullptr && value[0] == '/') return fs::path(value);
    return home / ".local" / "share";
}

// Percent-encodes everything but unreserved characters and "/", byte by byte, so a name
// that is not UTF-8 survives exactly.
std::string encodePath(std::string_view path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0f]);
        }
    }
    return out;
}

// The local time of `now`, as the trash's info files give it.
std::string deletionDate(std::chrono::system_clock::time_point now) {
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    char text[32];
    ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The longest name an item gets in the trash: its ".trashinfo" file must fit as well.
constexpr size_t kMaxTrashedName = NAME_MAX - std::string_view(".trashinfo").size();

// The first `limit` bytes of `text` or fewer, never splitting a UTF-8 character.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// "report.pdf", "report.2.pdf", "report.3.pdf", ...; ".hidden", ".hidden.2", ... A name too
// long for the trash is cut at a character boundary, before its extension where one of a
// sensible length leaves room, and the number follows the cut. The original name is kept
// in the ".trashinfo".
std::string candidateName(std::string_view name, int attempt) {
    const std::string number = attempt == 1 ? std::string() : fmt::format(".{}", attempt);
    std::string_view stem = name;
    std::string_view extension;
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    const size_t room = kMaxTrashedName - number.size();
    if (stem.size() + extension.size() <= room) {
        return fmt::format("{}{}{}", stem, number, extension);
    }
    if (extension.size() < room) {
        std::string_view cut = cutAtCharacter(stem, room - extension.size());
        if (!cut.empty()) return fmt::format("{}{}{}", cut, number, extension);
    }
    return fmt::format("{}{}", cutAtCharacter(name, room), number);
}

// Makes `name` in `folderFd` a private folder of `uid`, or accepts one that already is a
// real folder owned by `uid`. The negated errno otherwise.
int ensurePrivateFolder(FileSystem& fs, int folderFd, const char* name, uid_t uid) {
    int rc = fs.mkdirat(folderFd, name, 0700);
    if (rc < 0 && rc != -EEXIST) return rc;
    struct ::statx status {};
    rc = fs.statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_UID, &status);
    if (rc < 0) return rc;
    if (S_ISLNK(status.stx_mode)) return -ELOOP;
    if (!S_ISDIR(status.stx_mode)) return -ENOTDIR;
    if (status.stx_uid != uid) return -EPERM;
    return 0;
}

void ensureTrashFolders(FileSystem& fs, const fs::path& trash, uid_t uid) {
    auto handle = DirectoryHandle::open(fs, trash);
    if (!handle) {
        if (isLinkRefusal(handle.error())) throw StorageError::symbolicLink(trash.string());
        throw StorageError::io(trash.string(), -handle.error());
    }
    for (const char* sub : {"files", "info"}) {
        int rc = ensurePrivateFolder(fs, handle->fd(), sub, uid);
        if (rc < 0) throw StorageError::io((trash / sub).string(), -rc);
    }
}

}  // namespace

SystemRecycler::SystemRecycler(StorageEnvironment environment, const fs::path& home)
    : environment_(std::move(environment)),
      receiptRoots_{PathAlias::standardized(dataHomeFor(home) / "Trash")} {}

SystemRecycler::SystemRecycler(StorageEnvironment environment)
    : SystemRecycler(std::move(environment), base::folders::home()) {}

fs::path SystemRecycler::volumeTrash(FileSystem& fs, const fs::path& topdir, uid_t uid) {
    auto top = DirectoryHandle::open(fs, topdir);
    if (!top) {
        if (isLinkRefusal(top.error())) throw StorageError::symbolicLink(topdir.string());
        throw StorageError::io(topdir.string(), -top.error());
    }
    const std::string uidText = std::to_string(uid);
    struct ::statx shared {};
    int rc = fs.statx(top->fd(), ".Trash", AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE, &shared);
    if (rc == 0 && S_ISDIR(shared.stx_mode) && (shared.stx_mode & S_ISVTX)) {
        int folder =
            fs.openat(top->fd(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (folder >= 0) {
            UniqueFd owned(fs, folder);
            if (ensurePrivateFolder(fs, folder, uidText.c_str(), uid) == 0) {
                fs::path trash = top->folder() / ".Trash" / uidText;
                ensureTrashFolders(fs, trash, uid);
                return trash;
            }
        }
    }
    const std::string own = ".Trash-" + uidText;
    rc = ensurePrivateFolder(fs, top->fd(), own.c_str(), uid);
    if (rc < 0) throw StorageError::io((top->folder() / own).string(), -rc);
    fs::path trash = top->folder() / own;
    ensureTrashFolders(fs, trash, uid);
    return trash;
}

fs::path SystemRecycler::recycle(const fs::path& url) {
    FileSystem& fs = *environment_.fileSystem;
    const std::string urlText = url.string();
    auto item = DirectoryHandle::openParent(fs, url);
    if (!item) {
        if (isLinkRefusal(item.error())) throw StorageError::symbolicLink(urlText);
        throw StorageError::io(urlText, -item.error());
    }
    struct ::statx status {};
    int rc = fs.statx(item->fd(), item->name().c_str(), AT_SYMLINK_NOFOLLOW, kStatusMask, &status);
    if (rc < 0) throw StorageError::io(urlText, -rc);
    if (S_ISLNK(status.stx_mode)) throw StorageError::symbolicLink(urlText);
    const uint64_t device = FileStatus::from(status).device;
    const uid_t uid = ::getuid();

    // The home trash when the item shares its volume, else the volume's own trash. The
    // folder that holds the home trash is a trusted root: links above it (a linked home
    // folder) were the user's doing and are resolved once, here; links below it are refused.
    fs::path trash = homeTrash();
    PathGuard::TrustedBase trashRoot;
    try {
        trashRoot = PathGuard::openNearestRoot(environment_.fileSystem, trash.parent_path());
        Directories directories(environment_);
        directories.create(trash.parent_path());
        directories.createOne(trash, 0700);
        ensureTrashFolders(fs, trash, uid);
        if (FileIdentity::stat(fs, trash).device != device) {
            auto top = volumeTop(fs, item->folder());
            if (!top) {
                if (isLinkRefusal(top.error())) throw StorageError::symbolicLink(urlText);
                throw StorageError::io(urlText, -top.error());
            }
            trash = volumeTrash(fs, *top, uid);
        }
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::symbolicLink) throw;
        throw StorageError::io(urlText, error.errorNumber() ? error.errorNumber() : EIO);
    }

    auto files = DirectoryHandle::open(fs, trash / "files");
    auto info = DirectoryHandle::open(fs, trash / "info");
    if (!files || !info) {
        int error = !files ? files.error() : info.error();
        if (isLinkRefusal(error)) throw StorageError::symbolicLink(urlText);
        throw StorageError::io(urlText, -error);
    }
    const std::string content = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                            encodePath((item->folder() / item->name()).string()),
                                            deletionDate(environment_.now()));

    const DirectorySync sync(environment_);
    for (int attempt = 1; attempt <= 10000; ++attempt) {
        const std::string name = candidateName(item->name(), attempt);
        const std::string infoName = name + ".trashinfo";
        int fd = fs.openat(info->fd(), infoName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd == -EEXIST) continue;
        if (fd < 0) throw StorageError::io(urlText, -fd);
        int written = writeAll(FileStream::over(environment_.fileSystem).write, fd, content.data(),
                               content.size());
        // The info file and its name are durable before the item moves: a trashed item whose
        // info was lost could never be put back.
        if (written == 0)
            written = syncFailure([&] {
                sync.synchronize(fd, info->folder() / infoName,
                                 SyncRequest::file(Durability::full));
                sync.synchronize(info->fd(), info->folder(), SyncRequest::directory());
            });
        int closed = fs.close(fd);
        if (written == 0 && closed < 0) written = closed;
        if (written < 0) {
            fs.unlinkat(info->fd(), infoName.c_str(), 0);
            throw StorageError::io(urlText, -written);
        }
        int moved = fs.renameat2(item->fd(), item->name().c_str(), files->fd(), name.c_str(),
                                 RENAME_NOREPLACE);
        if (moved == -EINVAL) {
            struct ::statx taken {};
            moved =
                fs.statx(files->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &taken) == 0
                    ? -EEXIST
                    : fs.renameat2(item->fd(), item->name().c_str(), files->fd(), name.c_str(), 0);
        }
        if (moved == 0) {
            const fs::path trashed = files->folder() / name;
            // The item has moved: a failed sync must not read as a move that never happened.
            // Both folders are synced, or a crash could bring the item back or lose it.
            const int failed = syncFailure([&] {
                sync.synchronize(files->fd(), files->folder(), SyncRequest::directory());
                sync.synchronize(item->fd(), item->folder(), SyncRequest::directory());
            });
            if (failed < 0) throw StorageError::unconfirmed(trashed.string(), -failed);
            return trashed;
        }
        fs.unlinkat(info->fd(), infoName.c_str(), 0);
        if (moved == -EEXIST) continue;
        throw StorageError::io(urlText, -moved);
    }
    throw StorageError::io(urlText, EEXIST);
}

int SystemRecycler::errorCode(const std::exception& error) {
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return system->code().value();
    }
    if (auto* file = dynamic_cast<const base::FileError*>(&error)) {
        if (file->posixError() != 0) return file->posixError();
        switch (file->code()) {
            case base::FileErrorCode::noSuchFile:
            case base::FileErrorCode::readNoSuchFile:
                return ENOENT;
            case base::FileErrorCode::writeNoPermission:
            case base::FileErrorCode::readNoPermission:
                return EACCES;
            case base::FileErrorCode::writeOutOfSpace:
                return ENOSPC;
            case base::FileErrorCode::writeVolumeReadOnly:
                return EROFS;
            default:
                return EIO;
        }
    }
    if (auto* storage = dynamic_cast<const StorageError*>(&error)) {
        if (storage->errorNumber() != 0) return storage->errorNumber();
    }
    return EIO;
}

}  // namespace velto::storage
