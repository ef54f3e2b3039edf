#include "VeltoStorage/Database/SQLiteStatement.hpp"

#include <simdjson.h>

#include <cerrno>

namespace velto::storage {

SQLiteStatement::SQLiteStatement(std::shared_ptr<SQLiteConnection> connection, std::string_view sql,
                                 const std::vector<DatabaseValue>& values)
    : connection_(std::move(connection)) {
    sqlite3* db = connection_->requireOpen();
    sqlite3_stmt* prepared = nullptr;
    const int result =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &prepared, nullptr);
    handle_.reset(prepared);
    if (result != SQLITE_OK) throw connection_->error(result);
    // Text with no statement in it (empty, blanks, only comments) prepares to nothing.
    if (!handle_) throw StorageError::io(connection_->url().string(), EINVAL);
    int index = 1;
    for (const DatabaseValue& value : values)
        bind(value, index++);
}

void SQLiteStatement::bind(const DatabaseValue& value, int index) {
    sqlite3_stmt* statement = handle_.get();
    int result = SQLITE_OK;
    switch (value.kind()) {
        case DatabaseValue::Kind::integer:
            result = sqlite3_bind_int64(statement, index, *value.asInteger());
            break;
        case DatabaseValue::Kind::text: {
            const std::string& text = *value.asText();
            result = sqlite3_bind_text64(statement, index, text.data(), text.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case DatabaseValue::Kind::blob: {
            const DatabaseValue::Blob& bytes = *value.asBlob();
            // A null data pointer would make SQLite store NULL instead of an empty blob.
            result = bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                                   : sqlite3_bind_blob64(statement, index, bytes.data(),
                                                         bytes.size(), SQLITE_TRANSIENT);
            break;
        }
        case DatabaseValue::Kind::null:
            result = sqlite3_bind_null(statement, index);
            break;
    }
    if (result != SQLITE_OK) throw connection_->error(result);
}

void SQLiteStatement::rebind(const std::vector<DatabaseValue>& values) {
    sqlite3_stmt* statement = handle_.get();
    // The code of reset repeats the last step's failure, which that step reported already.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    int index = 1;
    for (const DatabaseValue& value : values)
        bind(value, index++);
}

int SQLiteStatement::step() {
    return sqlite3_step(handle_.get());
}

DatabaseRow SQLiteStatement::row() const {
    sqlite3_stmt* statement = handle_.get();
    const int count = sqlite3_column_count(statement);
    DatabaseRow values;
    values.reserve(static_cast<size_t>(count));
    for (int column = 0; column < count; ++column) {
        switch (sqlite3_column_type(statement, column)) {
            case SQLITE_INTEGER:
                values.push_back(DatabaseValue::integer(sqlite3_column_int64(statement, column)));
                break;
            case SQLITE_TEXT: {
                // The pointer must be taken before the byte count (SQLite's conversion rules).
                const auto* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
                if (text == nullptr) throw connection_->error(SQLITE_NOMEM);
                if (!simdjson::validate_utf8(text, size)) throw connection_->error(SQLITE_MISMATCH);
                values.push_back(DatabaseValue::text(std::string(text, size)));
                break;
            }
            case SQLITE_BLOB: {
                const auto* bytes =
                    static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
                const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
                if (size == 0) {
                    values.push_back(DatabaseValue::blob({}));
                    break;
                }
                if (bytes == nullptr) throw connection_->error(SQLITE_NOMEM);
                values.push_back(DatabaseValue::blob(DatabaseValue::Blob(bytes, bytes + size)));
                break;
            }
            case SQLITE_NULL:
                values.push_back(DatabaseValue::null());
                break;
            default:
                // Floating-point values have no place in the stores built on this layer.
                throw connection_->error(SQLITE_MISMATCH);
        }
    }
    return values;
}

std::optional<std::string_view> SQLiteStatement::text(int column) const {
    sqlite3_stmt* statement = handle_.get();
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    // The pointer must be taken before the byte count (SQLite's conversion rules).
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
    if (bytes == nullptr) {
        if (size == 0) return std::string_view();
        throw connection_->error(SQLITE_NOMEM);
    }
    return std::string_view(bytes, size);
}

std::int64_t SQLiteStatement::integer(int column) const {
    return sqlite3_column_int64(handle_.get(), column);
}

void SQLiteStatement::run() {
    int result = step();
    while (result == SQLITE_ROW)
        result = step();
    if (result != SQLITE_DONE) throw connection_->lastError();
}

std::vector<DatabaseRow> SQLiteStatement::rows() {
    std::vector<DatabaseRow> rows;
    int result = step();
    while (result == SQLITE_ROW) {
        rows.push_back(row());
        result = step();
    }
    if (result != SQLITE_DONE) throw connection_->lastError();
    return rows;
}

}  // namespace velto::storage
