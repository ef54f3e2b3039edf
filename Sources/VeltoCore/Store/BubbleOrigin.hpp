#pragma once

// The origin record "origin.json" of a Bubble's internal folder: where its library folder
// was last seen. Times are seconds since 2001-01-01 00:00:00 UTC; the folder is a folder URL.
// Still to come: reading the record into its fields, and the store's operations that keep it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
    // The checks of the record's text as its reader takes it: an object with a number
    // "lastSeen", and "folderURL", "name" (text), "isOBJContainer" (true or false) and
    // "orphanedAt" (a number) where present. The JSON reader's error passes on.
    static void check(std::string_view text);
};

}  // namespace velto::core
