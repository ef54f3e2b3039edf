#include "VeltoCore/Journal/Plan/StepStatus.hpp"

#include <array>

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 4> kStepStatusNames = {"pending", "running", "done",
                                                              "failed"};
constexpr std::array<std::string_view, 2> kEndStatusNames = {"completed", "kept"};

template <class E, std::size_t N>
std::optional<E> fromNames(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(StepStatus status) {
    return kStepStatusNames[static_cast<std::size_t>(status)];
}

std::optional<StepStatus> stepStatusFromRawValue(std::string_view text) {
    return fromNames<StepStatus>(kStepStatusNames, text);
}

void encodeStepStatus(base::JsonWriter& writer, StepStatus status) {
    writer.string(rawValue(status));
}

StepStatus decodeStepStatus(const PlanJsonValue& value) {
    const std::string& text = value.string();
    if (auto status = stepStatusFromRawValue(text)) return *status;
    value.fail(DecodingError::Kind::dataCorrupted,
               "Cannot initialize StepStatus from invalid String value " + text);
}

std::string_view rawValue(EndStatus status) {
    return kEndStatusNames[static_cast<std::size_t>(status)];
}

std::optional<EndStatus> endStatusFromRawValue(std::string_view text) {
    return fromNames<EndStatus>(kEndStatusNames, text);
}

void encodeEndStatus(base::JsonWriter& writer, EndStatus status) {
    writer.string(rawValue(status));
}

EndStatus decodeEndStatus(const PlanJsonValue& value) {
    const std::string& text = value.string();
    if (auto status = endStatusFromRawValue(text)) return *status;
    value.fail(DecodingError::Kind::dataCorrupted,
               "Cannot initialize EndStatus from invalid String value " + text);
}

void ChangeResolution::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("action");
    encodeChangeAttentionAction(writer, action);
    writer.key("reason");
    writer.string(reason);
    writer.key("automatic");
    writer.boolean(automatic);
    writer.key("at");
    PlanJson::writeTime(writer, at);
    writer.endObject();
}

ChangeResolution ChangeResolution::decode(const PlanJsonValue& value) {
    ChangeResolution resolution;
    resolution.action = decodeChangeAttentionAction(value.required("action"));
    resolution.reason = value.required("reason").string();
    resolution.automatic = value.required("automatic").boolean();
    resolution.at = value.required("at").time();
    return resolution;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::ChangeResolution>::operator()(
    const velto::core::ChangeResolution& resolution) const {
    std::size_t seed = static_cast<std::size_t>(resolution.action);
    velto::core::hashInto(seed, resolution.reason);
    velto::core::hashInto(seed, resolution.automatic);
    velto::core::hashInto(seed, resolution.at.time_since_epoch().count());
    return seed;
}
