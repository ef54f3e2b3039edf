#include "VeltoCore/Identity/IdentityTombstone.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Identity/AppIdentity.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNoteMode = 0444;

// Writes the whole note and makes it durable with exactly the note's mode; the errno of the
// failure otherwise.
int fill(storage::FileSystem& fileSystem, int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t wrote = fileSystem.write(fd, text.data() + written, text.size() - written);
        if (wrote == -EINTR) continue;
        if (wrote < 0) return static_cast<int>(-wrote);
        if (wrote == 0) return EIO;
        written += static_cast<std::size_t>(wrote);
    }
    // The umask may have taken bits away from the creation mode.
    if (const int changed = fileSystem.fchmod(fd, kNoteMode); changed < 0) return -changed;
    if (const int synced = fileSystem.fsync(fd); synced < 0) return -synced;
    return 0;
}

// Gives the finished unnamed file `fd` the name `name` in `folder`; the negated errno
// otherwise (-EEXIST when something holds the name already).
int publish(storage::FileSystem& fileSystem, int fd, int folder, const std::string& name) {
    const int linked = fileSystem.linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
    if (linked != -ENOENT && linked != -EPERM) return linked;
    // Without the capability to link a descriptor, its /proc name does the same.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return fileSystem.linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

std::string IdentityTombstone::text(const fs::path& movedTo) {
    return "这里的资料已经搬到 " + storage::PathAlias::standardized(movedTo) + "，请改用 " +
           std::string(AppIdentity::name) + "。\n这个文件让旧版 " + std::string(legacyName) +
           " 打开时停下，不去改动你的库；不再用旧版时可以删掉。\n";
}

void IdentityTombstone::leave(const fs::path& at, const fs::path& movedTo,
                              const storage::StorageEnvironment& storageEnvironment) {
    storage::FileSystem& fileSystem = *storageEnvironment.fileSystem;
    StorageFiles::requireNoSymlinks(fileSystem, at);
    const auto io = [&](int posixError) { return JournalError::io(at, posixError); };
    auto parent = storage::DirectoryHandle::openParent(fileSystem, at);
    if (!parent) {
        if (storage::isLinkRefusal(parent.error())) throw JournalError::unsafePath(at);
        throw io(-parent.error());
    }
    const std::string& name = parent->name();
    const std::string note = text(movedTo);
    // Whatever holds the name already counts as the note, even where no file could be made.
    struct ::statx existing {};
    if (fileSystem.statx(parent->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &existing) ==
        0) {
        return;
    }

    // The note is written and synced before it gets its name, so a crash never leaves a
    // truncated note that a later run would take for a finished one.
    int made = fileSystem.openat(parent->fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNoteMode);
    if (made >= 0) {
        storage::UniqueFd fd(fileSystem, made);
        if (const int failed = fill(fileSystem, fd.get(), note); failed != 0) throw io(failed);
        const int linked = publish(fileSystem, fd.get(), parent->fd(), name);
        if (linked == -EEXIST) return;
        if (linked < 0) throw io(-linked);
    } else if (made == -EOPNOTSUPP || made == -EISDIR || made == -EINVAL) {
        // A file system without unnamed files: create the note in place, exclusively.
        made = fileSystem.openat(parent->fd(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNoteMode);
        if (made == -EEXIST) return;
        if (made < 0) throw io(-made);
        storage::UniqueFd fd(fileSystem, made);
        if (const int failed = fill(fileSystem, fd.get(), note); failed != 0) throw io(failed);
    } else {
        throw io(-made);
    }
    StorageFiles(storageEnvironment).syncDirectory(parent->folder());
}

}  // namespace velto::core
