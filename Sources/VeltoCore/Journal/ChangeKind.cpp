#include "VeltoCore/Journal/ChangeKind.hpp"

#include <array>

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, kChangeKindCount> kKindNames = {
    "move",     "rename",   "reorder", "trash",   "restore",     "duplicate", "create",
    "merge",    "organize", "adopt",   "distill", "import",      "install",   "migrate",
    "fileArea", "fixup",    "repair",  "undo",    "libraryMove", "aiRun",
};

}  // namespace

std::string_view rawValue(ChangeKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ChangeKind> changeKindFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == text) return static_cast<ChangeKind>(i);
    }
    return std::nullopt;
}

void encodeChangeKind(base::JsonWriter& writer, ChangeKind kind) {
    writer.string(kind == ChangeKind::undo ? rawValue(ChangeKind::fileArea) : rawValue(kind));
}

ChangeKind decodeChangeKind(const PlanJsonValue& value) {
    const std::string& text = value.string();
    if (auto kind = changeKindFromRawValue(text)) return *kind;
    value.fail(DecodingError::Kind::dataCorrupted,
               "Cannot initialize ChangeKind from invalid String value " + text);
}

}  // namespace velto::core
