#pragma once

// The origin record "origin.json" of a Bubble's internal folder: where its library folder
// was last seen. Times are seconds since 2001-01-01 00:00:00 UTC; the folder is a folder URL.
// Still to come: reading the record, and the store's operations that keep it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

struct BubbleOrigin {
    using Time = std::chrono::sys_time<std::chrono::microseconds>;

    std::optional<std::filesystem::path> folderURL;
    std::optional<std::string> name;
    Time lastSeen{};
    std::optional<bool> isOBJContainer;
    std::optional<Time> orphanedAt;

    // Absent fields are left out.
    void encode(base::JsonWriter& writer) const;
};

}  // namespace velto::core
