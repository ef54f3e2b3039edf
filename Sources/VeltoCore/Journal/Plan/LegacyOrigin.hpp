#pragma once

// Where an adopted plan came from (a JSON change record of the older journal), and a file
// that a change retires when it starts running. Nothing beyond the JSON types is checked
// when these are read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

class PlanJsonValue;

struct LegacyOrigin {
    // The statuses of a JSON change record, in their declaration order.
    enum class Status { intent, running, completed, rolledBack, attention, undone, kept };

    static std::string_view rawValue(Status status);
    static std::optional<Status> statusFromRawValue(std::string_view text);

    Status status = Status::intent;
    std::int64_t schema = 0;
    std::optional<std::int64_t> sequence;
    std::string file;
    std::string sha256;

    friend bool operator==(const LegacyOrigin&, const LegacyOrigin&) = default;

    void encode(base::JsonWriter& writer) const;
    static LegacyOrigin decode(const PlanJsonValue& value);
};

struct LegacyAdoptionFile {
    std::filesystem::path file;
    std::string sha256;

    friend bool operator==(const LegacyAdoptionFile& a, const LegacyAdoptionFile& b) {
        return a.file.native() == b.file.native() && a.sha256 == b.sha256;
    }

    void encode(base::JsonWriter& writer) const;
    static LegacyAdoptionFile decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::LegacyOrigin> {
    std::size_t operator()(const velto::core::LegacyOrigin& origin) const;
};
template <>
struct std::hash<velto::core::LegacyAdoptionFile> {
    std::size_t operator()(const velto::core::LegacyAdoptionFile& file) const;
};
