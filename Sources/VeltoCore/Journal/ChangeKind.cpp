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

constexpr std::array<std::string_view, 4> kInitiatorNames = {"user", "ai", "system", "external"};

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

std::string_view rawValue(ChangeInitiator initiator) {
    return kInitiatorNames[static_cast<std::size_t>(initiator)];
}

std::optional<ChangeInitiator> changeInitiatorFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kInitiatorNames.size(); ++i) {
        if (kInitiatorNames[i] == text) return static_cast<ChangeInitiator>(i);
    }
    return std::nullopt;
}

void encodeChangeInitiator(base::JsonWriter& writer, ChangeInitiator initiator) {
    writer.string(rawValue(initiator));
}

ChangeInitiator decodeChangeInitiator(const PlanJsonValue& value) {
    const std::string& text = value.string();
    if (auto initiator = changeInitiatorFromRawValue(text)) return *initiator;
    value.fail(DecodingError::Kind::dataCorrupted,
               "Cannot initialize ChangeInitiator from invalid String value " + text);
}

}  // namespace velto::core
