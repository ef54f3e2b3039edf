#pragma once

// The statement runner handed to the body of a database transaction or read.
//
// It exists only while that body runs: it cannot be copied or moved, and only the
// database handle can make one, so no statement runs outside a transaction.

#include <memory>
#include <string_view>
#include <vector>

#include "VeltoStorage/Database/DatabaseFormat.hpp"
#include "VeltoStorage/Database/DatabaseValue.hpp"
#include "VeltoStorage/Database/SQLiteConnection.hpp"

namespace velto::storage {

class Database;

class Transaction {
public:
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    // Runs `sql` with `values` bound to parameters 1, 2, ...; rows are discarded.
    void execute(std::string_view sql, const std::vector<DatabaseValue>& values = {});
    // Runs `sql` and returns its rows in order.
    std::vector<DatabaseRow> query(std::string_view sql,
                                   const std::vector<DatabaseValue>& values = {});
    // Stamps the file: "PRAGMA application_id = <id>", then "PRAGMA user_version = <v>".
    void setFormat(const DatabaseFormat& format);

private:
    friend class Database;
    explicit Transaction(std::shared_ptr<SQLiteConnection> connection)
        : connection_(std::move(connection)) {}

    std::shared_ptr<SQLiteConnection> connection_;
};

}  // namespace velto::storage
