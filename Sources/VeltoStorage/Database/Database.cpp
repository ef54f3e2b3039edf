#include "VeltoStorage/Database/Database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <array>
#include <cerrno>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoSQLiteShim/VeltoSQLiteShim.h"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"

namespace velto::storage {

namespace fs = std::filesystem;

namespace {

// File systems on a local disk (or in memory). A database on a network or FUSE volume
// would see SQLite's locks and the device flush silently weakened, so it is refused.
constexpr std::array<unsigned long, 16> kLocalFileSystemTypes = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0xF2F52010,  // f2fs
    0x2FC12FC1,  // zfs
    0xCA451A4E,  // bcachefs
    0x794C7630,  // overlayfs
    0x52654973,  // reiserfs
    0x3153464A,  // jfs
    0x3434,      // nilfs2
    0x4D44,      // vfat
    0x2011BAB0,  // exfat
    0x5346544E,  // ntfs3
    0x482B,      // hfsplus
};

bool isLocalFileSystem(unsigned long type) {
    for (unsigned long local : kLocalFileSystemTypes) {
        if (local == type) return true;
    }
    return false;
}

void requireLocalVolume(FileSystem& fileSystem, const fs::path& url) {
    std::string current = systemPath(url);
    struct statfs volume {};
    while (true) {
        const int rc = fileSystem.statfs(current.c_str(), &volume);
        if (rc >= 0) break;
        const int error = -rc;
        if (error != ENOENT && error != ENOTDIR) throw StorageError::io(url.string(), error);
        if (current == "/") throw StorageError::io(url.string(), error);
        const auto slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
    if (!isLocalFileSystem(static_cast<unsigned long>(volume.f_type))) {
        throw StorageError::io(url.string(), ENOTSUP);
    }
}

fs::path folderOf(const fs::path& url) {
    return fs::path(systemPath(url)).parent_path();
}

fs::path readersLockOf(const fs::path& url) {
    return folderOf(url) / std::string(Database::readersLockName);
}

// Refuses a link on the path of the database's folder; the parts that do not exist yet
// are not examined.
void requireNoLinksToFolder(FileSystem& fileSystem, const fs::path& url) {
    FileIdentity::ancestor(fileSystem, folderOf(url));
}

// Whether a non-empty database file exists; an empty one is damage (a crash between
// creating the file and writing its first page, or a truncation).
bool nonemptyDatabaseExists(FileSystem& fileSystem, const fs::path& url) {
    FileStatus status;
    try {
        status = FileIdentity::stat(fileSystem, url);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::io && error.errorNumber() == ENOENT) return false;
        throw;
    }
    if (status.size == 0) throw StorageError::databaseDamaged(url.string(), "Empty database file");
    return true;
}

bool databaseFileExists(FileSystem& fileSystem, const fs::path& url) {
    try {
        FileIdentity::stat(fileSystem, url);
        return true;
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::io && error.errorNumber() == ENOENT) return false;
        throw;
    }
}

bool walExists(FileSystem& fileSystem, const fs::path& url) {
    const std::string wal = systemPath(url) + "-wal";
    struct ::statx status {};
    const int rc =
        fileSystem.statx(AT_FDCWD, wal.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
    if (rc >= 0) return true;
    if (rc == -ENOENT) return false;
    throw StorageError::io(wal, -rc);
}

void verify(SQLiteConnection& connection, const DatabaseFormat& expecting) {
    // Both values from one snapshot, so a concurrent writer cannot stamp in between.
    connection.execute("BEGIN");
    const auto application = connection.query("PRAGMA application_id");
    const auto version = connection.query("PRAGMA user_version");
    connection.execute("COMMIT");

    const std::optional<std::int64_t> storedApplication =
        application.empty() || application[0].empty() ? std::nullopt
                                                      : application[0][0].asInteger();
    if (storedApplication != std::int64_t{expecting.applicationID}) {
        throw StorageError::databaseDamaged(connection.url().string(), "Application ID mismatch");
    }
    const std::int64_t storedVersion =
        version.empty() || version[0].empty() ? 0 : version[0][0].asInteger().value_or(0);
    if (storedVersion > expecting.version) {
        throw StorageError::databaseNewer(connection.url().string(),
                                          static_cast<std::int32_t>(storedVersion));
    }
}

// Makes sure ".readers" exists beside the database, so a reader can always tell a
// database that is being written from one that has no writer yet.
void ensureReadersLock(const fs::path& url, const StorageEnvironment& environment) {
    const fs::path lockURL = readersLockOf(url);
    FileSystem& fileSystem = *environment.fileSystem;
    auto folder = DirectoryHandle::openParent(fileSystem, lockURL);
    if (!folder) {
        if (isLinkRefusal(folder.error())) throw StorageError::symbolicLink(lockURL.string());
        throw StorageError::io(lockURL.string(), -folder.error());
    }
    const char* name = folder->name().c_str();
    const int fd = fileSystem.openat(folder->fd(), name,
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -EEXIST) {
        // O_EXCL answers EEXIST for a link as well: a link is not a readers lock.
        struct ::statx status {};
        const int rc =
            fileSystem.statx(folder->fd(), name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
        if (rc < 0) throw StorageError::io(lockURL.string(), -rc);
        if (S_ISLNK(status.stx_mode)) throw StorageError::symbolicLink(lockURL.string());
        return;
    }
    if (fd < 0) throw StorageError::io(lockURL.string(), -fd);
    const int changed = fileSystem.fchmod(fd, 0600);
    const int closed = fileSystem.close(fd);
    if (changed < 0) throw StorageError::io(lockURL.string(), -changed);
    if (closed < 0) throw StorageError::io(lockURL.string(), -closed);
    // The new entry must survive a crash before anyone relies on it.
    DirectorySync(environment)
        .synchronize(folder->fd(), folder->folder(), SyncRequest::directory());
}

}  // namespace

Database::Database(std::shared_ptr<SQLiteConnection> connection, StorageEnvironment environment,
                   std::shared_ptr<ExclusiveLock> anchor, std::shared_ptr<SharedLock> reader)
    : connection_(std::move(connection)),
      environment_(std::move(environment)),
      anchor_(std::move(anchor)),
      reader_(std::move(reader)) {}

Database::~Database() {
    connection_->close();
    if (reader_) reader_->release();
}

std::unique_ptr<Database> Database::open(const fs::path& url, const Access& access,
                                         const Format& expecting,
                                         const StorageEnvironment& environment) {
    const std::string path = systemPath(url);
    FileSystem& fileSystem = *environment.fileSystem;

    if (access.kind() == Access::Kind::readOnly) {
        requireNoLinksToFolder(fileSystem, url);
        std::shared_ptr<SharedLock> reader =
            SharedLock::acquire(readersLockOf(url), environment.fileSystem);
        if (!reader) {
            // Without ".readers" no writer ever prepared this folder: a database here was
            // not made by this layer, or its lock file was removed.
            if (!databaseFileExists(fileSystem, url)) return nullptr;
            throw StorageError::io(readersLockOf(url).string(), ENOENT);
        }
        try {
            if (!nonemptyDatabaseExists(fileSystem, url)) {
                reader->release();
                return nullptr;
            }
            auto connection =
                SQLiteConnection::open(url, path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
            verify(*connection, expecting);
            return std::unique_ptr<Database>(
                new Database(std::move(connection), environment, nullptr, std::move(reader)));
        } catch (...) {
            reader->release();
            throw;
        }
    }

    requireLocalVolume(fileSystem, url);
    requireNoLinksToFolder(fileSystem, url);
    if (nonemptyDatabaseExists(fileSystem, url)) {
        {
            auto check =
                walExists(fileSystem, url)
                    ? SQLiteConnection::open(url, path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW)
                    : SQLiteConnection::openImmutable(url);
            verify(*check, expecting);
        }
        ensureReadersLock(url, environment);
    } else if (access.create()) {
        ensureReadersLock(url, environment);
    }

    // The checks above examined the path; SQLite opens it again by name, and must not
    // follow a link swapped in since.
    const int flags =
        SQLITE_OPEN_NOFOLLOW |
        (access.create() ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE);
    auto connection = SQLiteConnection::open(url, path, flags);
    connection->execute("PRAGMA journal_mode = WAL");
    connection->execute(environment.sync.isReal() ? "PRAGMA synchronous = FULL"
                                                  : "PRAGMA synchronous = OFF");
    connection->execute("PRAGMA foreign_keys = ON");
    connection->execute("PRAGMA busy_timeout = 0");
    return std::unique_ptr<Database>(
        new Database(std::move(connection), environment, access.anchor(), nullptr));
}

std::shared_ptr<ExclusiveLock> Database::lockOutReaders(const fs::path& url,
                                                        const ExclusiveLock& anchor) {
    return ExclusiveLock::acquire(readersLockOf(url), anchor.fileSystem());
}

void Database::beginWrite() {
    // A reader's handle has no writer lock to flush commits through.
    if (!anchor_) throw StorageError::io(url().string(), EROFS);
    connection_->execute("BEGIN IMMEDIATE");
}

void Database::beginRead() {
    connection_->execute("BEGIN");
}

void Database::rollbackAfterFailure() {
    if (connection_->inTransaction()) connection_->execute("ROLLBACK");
}

void Database::commitWrite(Durability durability) {
    lastCommit_.reset();
    try {
        connection_->execute("COMMIT");
    } catch (...) {
        sqlite3* handle = connection_->pointer();
        const int code = handle != nullptr ? sqlite3_extended_errcode(handle) : SQLITE_MISUSE;
        const std::int32_t number = connection_->systemErrorNumber(code);
        if (connection_->inTransaction()) {
            try {
                connection_->execute("ROLLBACK");
            } catch (const std::exception& rollback) {
                // The commit's failure is what the caller must hear about.
                base::Logger("Storage").error("Rollback after a failed commit of {} failed: {}",
                                              base::priv(url().string()), rollback.what());
            }
        }
        throw StorageError::unconfirmed(url().string(), number);
    }
    const WriteReceipt::Synced device = synchronizeCommit(durability);
    lastCommit_ = Commit{durability, device};
}

void Database::commitRead() {
    connection_->execute("COMMIT");
}

WriteReceipt::Synced Database::synchronizeCommit(Durability durability) {
    if (!environment_.sync.isReal()) {
        const std::shared_ptr<SyncRecorder>& recorder = environment_.sync.recorder();
        if (!recorder) throw StorageError::unconfirmed(url().string(), EIO);
        SyncAnswer answer;
        try {
            answer = recorder->requested(url(), SyncRequest::commit(durability));
        } catch (const StorageError& error) {
            if (error.kind() == StorageError::Kind::databaseDamaged) throw;
            throw StorageError::unconfirmed(url().string(),
                                            base::posixErrorOf(error).value_or(EIO));
        } catch (...) {
            const std::int32_t number = base::posixErrorOf(std::current_exception()).value_or(EIO);
            throw StorageError::unconfirmed(url().string(), number);
        }
        return answer == SyncAnswer::fallback ? WriteReceipt::Synced::fsyncFallback
                                              : WriteReceipt::Synced::recordedOnly;
    }
    try {
        return anchor_->flushDevice(durability);
    } catch (const StorageError& error) {
        if (error.kind() != StorageError::Kind::unconfirmed) throw;
        throw StorageError::unconfirmed(url().string(), error.errorNumber());
    }
}

void Database::checkpointAndClose() {
    std::vector<DatabaseRow> rows;
    try {
        rows = connection_->query("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const StorageError& error) {
        if (error.kind() != StorageError::Kind::databaseDamaged) throw;
        sqlite3* handle = connection_->pointer();
        const int code = handle != nullptr ? sqlite3_extended_errcode(handle) : SQLITE_MISUSE;
        throw StorageError::io(url().string(), connection_->systemErrorNumber(code));
    }
    const bool blocked = rows.empty() || rows[0].empty() || rows[0][0] != DatabaseValue::integer(0);
    if (blocked) throw StorageError::databaseBusy(url().string());
    close();
}

void Database::close() {
    connection_->close();
    if (reader_) {
        reader_->release();
        reader_.reset();
    }
}

void Database::abandon() {
    if (sqlite3* handle = connection_->pointer()) {
        velto_sqlite3_db_config_int(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    close();
}

}  // namespace velto::storage
