#pragma once

// One column value or statement parameter of the storage layer's SQLite access.
//
// There is deliberately no floating-point case: the stores built on this layer keep
// exact integers, texts and bytes only, and a REAL column is treated as a fault.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace velto::storage {

class DatabaseValue {
public:
    // Cases in their declaration order.
    enum class Kind { integer, text, blob, null };
    using Blob = std::vector<std::uint8_t>;

    static DatabaseValue integer(std::int64_t value) {
        return DatabaseValue(std::in_place_index<0>, value);
    }
    static DatabaseValue text(std::string value) {
        return DatabaseValue(std::in_place_index<1>, std::move(value));
    }
    static DatabaseValue blob(Blob value) {
        return DatabaseValue(std::in_place_index<2>, std::move(value));
    }
    static DatabaseValue null() { return DatabaseValue(std::in_place_index<3>); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The contents when the value is of that case; nothing (or null) otherwise.
    std::optional<std::int64_t> asInteger() const;
    const std::string* asText() const { return std::get_if<std::string>(&storage_); }
    const Blob* asBlob() const { return std::get_if<Blob>(&storage_); }

    // Same case with equal contents; texts as strings, blobs byte for byte.
    friend bool operator==(const DatabaseValue& a, const DatabaseValue& b) = default;

    // "integer(5)", "text(\"a\")", "blob(3 bytes)", "null": for logs and test output.
    std::string description() const;

private:
    // Alternatives in the order of `Kind`.
    using Storage = std::variant<std::int64_t, std::string, Blob, std::monostate>;
    template <std::size_t index, class... Args>
    explicit DatabaseValue(std::in_place_index_t<index> tag, Args&&... args)
        : storage_(tag, std::forward<Args>(args)...) {}

    Storage storage_;
};

// One result row: the values of its columns in order.
using DatabaseRow = std::vector<DatabaseValue>;

inline std::ostream& operator<<(std::ostream& out, const DatabaseValue& value) {
    return out << value.description();
}

}  // namespace velto::storage
