#pragma once

// The record of one move of the whole library folder: the old and new library folder,
// the library's old and new storage folder in the internal data package, and the files
// the move rewrites. Still to come: the library move itself.

#include <filesystem>
#include <optional>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class PlanJsonValue;

struct LibraryMove {
    base::Uuid id;
    std::filesystem::path from;
    std::filesystem::path to;
    std::filesystem::path oldStorage;
    std::filesystem::path newStorage;
    std::filesystem::path settings;
    std::optional<std::filesystem::path> state;
    std::filesystem::path locator;

    friend bool operator==(const LibraryMove&, const LibraryMove&) = default;

    // Folders are written as folder URLs (ending with "/"), files as file URLs; "state"
    // only when present.
    void encode(base::JsonWriter& writer) const;
    static LibraryMove decode(const PlanJsonValue& value);
};

}  // namespace velto::core
