#include "VeltoCore/Journal/ChangeInitiator.hpp"

#include <array>

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 4> kInitiatorNames = {"user", "ai", "system", "external"};

}  // namespace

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
