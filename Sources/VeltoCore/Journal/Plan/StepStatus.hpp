#pragma once

// How far a step got, how a finished change ended, and how a stopped change was settled.

#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/ChangeAttention.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

enum class StepStatus { pending, running, done, failed };

std::string_view rawValue(StepStatus status);
std::optional<StepStatus> stepStatusFromRawValue(std::string_view text);
void encodeStepStatus(base::JsonWriter& writer, StepStatus status);
// Exactly one of the four texts; dataCorrupted otherwise.
StepStatus decodeStepStatus(const PlanJsonValue& value);

enum class EndStatus { completed, kept };

std::string_view rawValue(EndStatus status);
std::optional<EndStatus> endStatusFromRawValue(std::string_view text);
void encodeEndStatus(base::JsonWriter& writer, EndStatus status);
EndStatus decodeEndStatus(const PlanJsonValue& value);

struct ChangeResolution {
    ChangeAttentionAction action = ChangeAttentionAction::keep;
    std::string reason;
    bool automatic = false;
    PlanTime at;

    friend bool operator==(const ChangeResolution&, const ChangeResolution&) = default;

    // "at" as ISO 8601 in whole seconds; "action" as the attention action's JSON form.
    void encode(base::JsonWriter& writer) const;
    static ChangeResolution decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::ChangeResolution> {
    std::size_t operator()(const velto::core::ChangeResolution& resolution) const;
};
