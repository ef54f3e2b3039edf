#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalDirectory.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Library/LibraryMoveError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = JournalDirectory::writerLockName;
// The final name is never followed, and a FIFO planted under it never blocks the open.
constexpr int kLockFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Lets go of the writer lock held on `fd`. Closing the descriptor drops the lock in any case,
// so a failed unlock changes nothing.
void release(storage::FileSystem& files, int& fd) {
    if (fd < 0) return;
    files.flock(fd, LOCK_UN);
    files.close(fd);
    fd = -1;
}

}  // namespace

void ChangeJournal::acquireWriter(Held& held) {
    State& state = this->state(held);
    if (state.retired) throw LibraryMoveError::recoveryRequired();
    if (state.lockFD >= 0) return;

    const std::shared_ptr<storage::FileSystem>& fileSystem = paths_.store.environment().fileSystem;
    storage::FileSystem& files = *fileSystem;
    const fs::path folder = location();
    JournalPaths::noLinks(files, folder);
    const JournalFile journalFile(JournalFile::standardEnvironment(fileSystem));
    // The records tell what changed where in the user's library: for the owner's eyes alone.
    journalFile.createDirectory(folder, 0700);

    const fs::path lockFile = folder / kLockName;
    auto opened = storage::DirectoryHandle::open(files, folder);
    if (!opened) {
        if (storage::isLinkRefusal(opened.error())) throw JournalError::unsafePath(folder);
        throw JournalError::io(lockFile, -opened.error());
    }
    const storage::DirectoryHandle& directory = *opened;
    int fd = files.openat(directory.fd(), kLockName, kLockFlags | O_CREAT | O_EXCL, 0600);
    const bool created = fd >= 0;
    if (fd == -EEXIST) fd = files.openat(directory.fd(), kLockName, kLockFlags, 0);
    if (fd < 0) throw JournalError::io(lockFile, -fd);
    storage::UniqueFd descriptor(files, fd);
    if (created) {
        // The umask may have taken bits from the mode asked for; the file is the owner's alone.
        const int rc = files.fchmod(fd, 0600);
        if (rc < 0) throw JournalError::io(lockFile, -rc);
        journalFile.syncDirectory(folder);
    }

    int rc = files.flock(fd, LOCK_EX | LOCK_NB);
    while (rc == -EINTR)
        rc = files.flock(fd, LOCK_EX | LOCK_NB);
    if (rc == -EWOULDBLOCK) throw JournalError::busy();
    if (rc < 0) throw JournalError::io(lockFile, -rc);
    state.lockFD = descriptor.release();
}

void ChangeJournal::retire(Held& held) {
    State& state = this->state(held);
    state.retired = true;
    release(*paths_.store.environment().fileSystem, state.lockFD);
    state.prepared = false;
    state.lastSequence.reset();
    held.deliverAfter(progress().finishAll());
}

void ChangeJournal::abandonWriter(Held& held) {
    State& state = this->state(held);
    release(*paths_.store.environment().fileSystem, state.lockFD);
    state.prepared = false;
    state.lastSequence.reset();
}

void ChangeJournal::abortRunning(Held& held) {
    abandonWriter(held);
    held.deliverAfter(progress_->publish(std::nullopt));
    throw JournalAbort();
}

ChangeRecord ChangeJournal::retiredUndo(ChangeRecord record, PlanTime now) {
    record.kind = ChangeKind::fileArea;
    record.status = ChangeRecord::Status::kept;
    record.attention.reset();
    record.rollbackCursor.reset();
    record.resolution = ChangeRecord::Resolution{
        .action = ChangeAttentionAction::keep,
        .reason = retiredUndoReason,
        .automatic = true,
        .at = now,
    };
    if (!record.finishedAt) record.finishedAt = now;
    return record;
}

ChangeRecord ChangeJournal::retireUndo(Held& held, ChangeRecord record, const fs::path& url) {
    record = retiredUndo(std::move(record), now());
    save(held, record, JournalFile::Durability::full);
    archive(held, record, "history");
    // A parked record's file stays under "attention/" when the active copy is archived.
    removeLeftRecordFile(held, url);
    return record;
}

void ChangeJournal::removeLeftRecordFile(Held&, const fs::path& url) {
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    auto folder = storage::DirectoryHandle::openParent(files, url);
    if (!folder) {
        if (folder.error() == -ENOENT) return;
        if (storage::isLinkRefusal(folder.error())) throw JournalError::unsafePath(url);
        throw JournalError::io(url, -folder.error());
    }
    const int rc = files.unlinkat(folder->fd(), folder->name().c_str(), 0);
    if (rc == -ENOENT) return;
    if (rc < 0) throw JournalError::io(url, -rc);
    JournalFile(JournalFile::standardEnvironment(paths_.store.environment().fileSystem))
        .syncDirectory(url.parent_path());
}

}  // namespace velto::core
