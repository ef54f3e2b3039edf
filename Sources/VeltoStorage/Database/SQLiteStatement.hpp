#pragma once

// A statement prepared for one execution: prepared, bound, stepped and finalized when it
// goes away. Nothing is cached: the stores on this layer run few statements, and a fresh
// statement can never carry state from an earlier use. The one exception is a bulk rewrite
// that runs one statement for many rows in a row: it resets the statement with all of its
// values again before each run (`rebind`).

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "VeltoStorage/Database/DatabaseValue.hpp"
#include "VeltoStorage/Database/SQLiteConnection.hpp"

namespace velto::storage {

class SQLiteStatement {
public:
    // Prepares the first statement of `sql` (any text after it is ignored) and binds
    // `values` to parameters 1, 2, ... in order.
    SQLiteStatement(std::shared_ptr<SQLiteConnection> connection, std::string_view sql,
                    const std::vector<DatabaseValue>& values = {});
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Binds one value to the 1-based parameter `index`. An empty blob is bound as a
    // zero-length blob, never as NULL.
    void bind(const DatabaseValue& value, int index);

    // Rewinds the statement and binds `values` to parameters 1, 2, ... in place of the
    // earlier ones (any parameter left over is NULL), ready to be stepped again.
    void rebind(const std::vector<DatabaseValue>& values);

    // `sqlite3_step`: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();

    // Every column of the current row.
    DatabaseRow row() const;
    // One column of the current row as SQLite gives it as text (numbers in their text
    // form, a blob's bytes as they are, no UTF-8 check); nothing for NULL. The text lives
    // until the next step.
    std::optional<std::string_view> text(int column) const;
    // One column of the current row as a 64-bit integer, converted as SQLite converts.
    std::int64_t integer(int column) const;

    // Steps until the statement stops returning rows; anything but SQLITE_DONE fails
    // with the connection's extended error code.
    void run();
    // Steps to the end and returns the rows, with the same failure rule as `run()`.
    std::vector<DatabaseRow> rows();

    sqlite3_stmt* handle() const { return handle_.get(); }
    const std::shared_ptr<SQLiteConnection>& connection() const { return connection_; }

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };

    std::shared_ptr<SQLiteConnection> connection_;
    std::unique_ptr<sqlite3_stmt, Finalizer> handle_;
};

}  // namespace velto::storage
