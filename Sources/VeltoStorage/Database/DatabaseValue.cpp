#include "VeltoStorage/Database/DatabaseValue.hpp"

#include <fmt/format.h>

namespace velto::storage {

std::optional<std::int64_t> DatabaseValue::asInteger() const {
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
    return std::nullopt;
}

std::string DatabaseValue::description() const {
    switch (kind()) {
        case Kind::integer:
            return fmt::format("integer({})", std::get<std::int64_t>(storage_));
        case Kind::text:
            return fmt::format("text(\"{}\")", std::get<std::string>(storage_));
        case Kind::blob:
            return fmt::format("blob({} bytes)", std::get<Blob>(storage_).size());
        case Kind::null:
            return "null";
    }
    return "null";
}

}  // namespace velto::storage
