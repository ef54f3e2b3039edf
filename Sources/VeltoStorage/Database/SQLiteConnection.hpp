#pragma once

// One connection to an SQLite database file, and the single place where SQLite
// result codes become storage errors.
//
// Used only by the database handle and its transactions. A connection is shared by
// the statements prepared on it, so it outlives every statement that still runs; it
// is used by one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoStorage/Database/DatabaseValue.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

class SQLiteConnection : public std::enable_shared_from_this<SQLiteConnection> {
public:
    // Opens `filename` with `sqlite3_open_v2` and exactly these flags; `url` is the
    // database file named in every error of the connection. A link refused under
    // SQLITE_OPEN_NOFOLLOW fails with StorageError::symbolicLink.
    static std::shared_ptr<SQLiteConnection> open(const std::filesystem::path& url,
                                                  const std::string& filename, int flags);

    // Opens the file read-only without taking any lock and without reading or creating
    // a write-ahead log, through an "immutable" URI file name; a link is not followed.
    static std::shared_ptr<SQLiteConnection> openImmutable(const std::filesystem::path& url);

    // "file:" + the percent-encoded path + "?immutable=1"; nothing for a path that is
    // not absolute.
    static std::optional<std::string> immutableFilename(const std::filesystem::path& url);

    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    const std::filesystem::path& url() const { return url_; }
    // The open handle, or null once closed.
    sqlite3* pointer() const { return pointer_; }
    // The open handle; fails with `io` (EBADF) once the connection is closed.
    sqlite3* requireOpen() const;

    // Closes the handle with `sqlite3_close_v2`; does nothing when already closed.
    void close();

    // Prepares `sql`, binds `values` to parameters 1, 2, ... and returns every row.
    std::vector<DatabaseRow> query(std::string_view sql,
                                   const std::vector<DatabaseValue>& values = {});
    // Prepares, binds and steps `sql` until it stops returning rows; rows are dropped.
    void execute(std::string_view sql, const std::vector<DatabaseValue>& values = {});

    // Whether the connection is inside an explicit transaction.
    bool inTransaction() const;

    // Copies this connection's whole "main" database over `destination`'s "main" database
    // with SQLite's online backup, in one step, so the copy is one consistent snapshot of
    // the source (committed write-ahead-log frames included). The destination keeps its own
    // journal mode. A source or destination locked by another connection fails at once with
    // StorageError::databaseBusy. Every failure names the destination's file, whose handle
    // SQLite reports a backup's errors on.
    void backupInto(SQLiteConnection& destination);

    // The storage error for an SQLite result code (extended codes map like their
    // primary code).
    StorageError error(int code) const;
    // The error of the last failed call on the connection.
    StorageError lastError() const;
    // `sqlite3_system_errno` of the connection, or the fallback for `code` when that
    // is 0 or the connection is closed.
    std::int32_t systemErrorNumber(int code) const;

private:
    SQLiteConnection(std::filesystem::path url, sqlite3* pointer);

    std::filesystem::path url_;
    sqlite3* pointer_ = nullptr;
};

// The errno that stands for an SQLite result code when no system error number is
// available: EACCES for PERM and AUTH, ENOMEM, EROFS, ENOSPC, and EIO for the rest.
std::int32_t sqliteFallbackErrorNumber(int code);

}  // namespace velto::storage
