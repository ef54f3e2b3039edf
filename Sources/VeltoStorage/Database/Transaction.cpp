#include "VeltoStorage/Database/Transaction.hpp"

#include <fmt/format.h>

namespace velto::storage {

void Transaction::execute(std::string_view sql, const std::vector<DatabaseValue>& values) {
    connection_->execute(sql, values);
}

std::vector<DatabaseRow> Transaction::query(std::string_view sql,
                                            const std::vector<DatabaseValue>& values) {
    return connection_->query(sql, values);
}

void Transaction::setFormat(const DatabaseFormat& format) {
    // PRAGMA values cannot be bound as parameters; both are plain integers.
    connection_->execute(fmt::format("PRAGMA application_id = {}", format.applicationID));
    connection_->execute(fmt::format("PRAGMA user_version = {}", format.version));
}

}  // namespace velto::storage
