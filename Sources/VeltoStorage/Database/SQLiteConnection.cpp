#include "VeltoStorage/Database/SQLiteConnection.hpp"

#include <cerrno>

#include "VeltoStorage/Database/SQLiteStatement.hpp"

namespace velto::storage {

namespace fs = std::filesystem;

std::int32_t sqliteFallbackErrorNumber(int code) {
    switch (code & 0xff) {
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return EACCES;
        case SQLITE_NOMEM:
            return ENOMEM;
        case SQLITE_READONLY:
            return EROFS;
        case SQLITE_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

SQLiteConnection::SQLiteConnection(fs::path url, sqlite3* pointer)
    : url_(std::move(url)), pointer_(pointer) {}

SQLiteConnection::~SQLiteConnection() {
    close();
}

std::shared_ptr<SQLiteConnection> SQLiteConnection::open(const fs::path& url,
                                                         const std::string& filename, int flags) {
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(filename.c_str(), &handle, flags, nullptr);
    if (handle == nullptr) {
        throw StorageError::io(url.string(), sqliteFallbackErrorNumber(result));
    }
    std::shared_ptr<SQLiteConnection> connection(new SQLiteConnection(url, handle));
    if (result != SQLITE_OK) {
        // The error reads the handle's message and errno, so it is taken before the
        // handle is closed with the connection. A link refused by SQLITE_OPEN_NOFOLLOW is
        // the same refusal the storage layer's own checks give.
        StorageError failure = sqlite3_extended_errcode(handle) == SQLITE_CANTOPEN_SYMLINK
                                   ? StorageError::symbolicLink(url.string())
                                   : connection->error(result);
        connection.reset();
        throw failure;
    }
    return connection;
}

std::optional<std::string> SQLiteConnection::immutableFilename(const fs::path& url) {
    const std::string& path = url.native();
    if (path.empty() || path.front() != '/') return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded = "file:";
    encoded.reserve(path.size() + 20);
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                          byte == '_' || byte == '~' || byte == '/';
        if (keep) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0f]);
        }
    }
    encoded += "?immutable=1";
    return encoded;
}

std::shared_ptr<SQLiteConnection> SQLiteConnection::openImmutable(const fs::path& url) {
    const std::optional<std::string> filename = immutableFilename(url);
    if (!filename) throw StorageError::io(url.string(), EINVAL);
    return open(url, *filename, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW);
}

sqlite3* SQLiteConnection::requireOpen() const {
    if (pointer_ == nullptr) throw StorageError::io(url_.string(), EBADF);
    return pointer_;
}

void SQLiteConnection::close() {
    if (pointer_ == nullptr) return;
    sqlite3_close_v2(pointer_);
    pointer_ = nullptr;
}

std::vector<DatabaseRow> SQLiteConnection::query(std::string_view sql,
                                                 const std::vector<DatabaseValue>& values) {
    return SQLiteStatement(shared_from_this(), sql, values).rows();
}

void SQLiteConnection::execute(std::string_view sql, const std::vector<DatabaseValue>& values) {
    SQLiteStatement(shared_from_this(), sql, values).run();
}

void SQLiteConnection::backupInto(SQLiteConnection& destination) {
    sqlite3* source = requireOpen();
    sqlite3* target = destination.requireOpen();
    // Errors of a backup are reported on the destination's handle.
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    if (backup == nullptr) throw destination.lastError();
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) {
        // A step that stopped short reports its own code; finishing afterwards answers it too.
        throw destination.error(stepped == SQLITE_OK ? SQLITE_MISUSE : stepped);
    }
    if (finished != SQLITE_OK) throw destination.error(finished);
}

bool SQLiteConnection::inTransaction() const {
    return pointer_ != nullptr && sqlite3_get_autocommit(pointer_) == 0;
}

std::int32_t SQLiteConnection::systemErrorNumber(int code) const {
    // The number may be left over from an earlier system-level failure on this
    // connection; it is still the best account of what the system refused.
    const int number = pointer_ != nullptr ? sqlite3_system_errno(pointer_) : 0;
    return number != 0 ? number : sqliteFallbackErrorNumber(code);
}

StorageError SQLiteConnection::error(int code) const {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return StorageError::databaseBusy(url_.string());
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return StorageError::databaseDamaged(url_.string(), pointer_ != nullptr
                                                                    ? sqlite3_errmsg(pointer_)
                                                                    : sqlite3_errstr(code));
        default:
            return StorageError::io(url_.string(), systemErrorNumber(code));
    }
}

StorageError SQLiteConnection::lastError() const {
    return error(pointer_ != nullptr ? sqlite3_extended_errcode(pointer_) : SQLITE_MISUSE);
}

}  // namespace velto::storage
