#pragma once

// The origin record "origin.json" of a Bubble's internal folder: where its library folder
// was last seen, under which name, whether it was an OBJ container, and since when the
// folder has had no Bubble. Times are seconds since 2001-01-01 00:00:00 UTC; the folder is
// a folder URL.
//
// The record is written in two forms, both with sorted keys, "/" escaped and absent fields
// left out: compact by a touch, and pretty with a final line feed (the editor's form) when
// an orphan is stamped. Readers take both, ignore keys they do not know and take a null as
// absent; a rewrite keeps only the five keys.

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

    friend bool operator==(const BubbleOrigin&, const BubbleOrigin&) = default;

    // Absent fields are left out.
    void encode(base::JsonWriter& writer) const;
    // No white space.
    std::string compactJson() const;
    // Pretty-printed, one line feed at the end.
    std::string prettyJson() const;

    // Reads the record: an object with a number "lastSeen", and "folderURL" (an absolute
    // file URL), "name" (text), "isOBJContainer" (true or false) and "orphanedAt" (a number)
    // where present and not null. Anything else fails with base::JsonError.
    static BubbleOrigin decode(std::string_view text);
    // The same checks, for callers that only need to know that the text is a record.
    static void check(std::string_view text) { decode(text); }
};

}  // namespace velto::core
