#pragma once

// The progress of one change as it enters the plan journal: its phase, cursor, the state
// of each step, how often it was re-planned, and the question, decision, failure text,
// end time and blocking reason that belong to it. A plain value; nothing ties its fields
// together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/ChangeAttention.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Journal/Plan/PlanStep.hpp"
#include "VeltoCore/Journal/Plan/StepStatus.hpp"

namespace velto::core {

struct AdoptedState {
    // Cases in their declaration order. The texts of the ended phases are
    // "ended-completed" and "ended-kept", not the store's column texts.
    enum class Phase { intent, running, stopped, endedCompleted, endedKept };

    static std::string_view rawValue(Phase phase);
    static std::optional<Phase> phaseFromRawValue(std::string_view text);

    struct Step {
        StepStatus status = StepStatus::pending;
        std::optional<PlanStep> result;
        std::optional<std::string> receipt;

        friend bool operator==(const Step&, const Step&) = default;

        void encode(base::JsonWriter& writer) const;
        static Step decode(const PlanJsonValue& value);
    };

    Phase phase = Phase::intent;
    std::int64_t cursor = 0;
    std::vector<Step> steps;
    std::int64_t replanned = 0;
    std::optional<ChangeAttention> attention;
    std::optional<ChangeResolution> resolution;
    std::optional<std::string> failure;
    std::optional<PlanTime> finishedAt;
    std::optional<std::string> blocked;

    friend bool operator==(const AdoptedState&, const AdoptedState&) = default;

    // The state of a plan that has just been recorded: `intent`, cursor 0, every step
    // pending, never re-planned.
    static AdoptedState fresh(std::size_t stepCount);

    // "finishedAt" is written as ISO 8601 text like every other time of the journal.
    void encode(base::JsonWriter& writer) const;
    static AdoptedState decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::AdoptedState::Step> {
    std::size_t operator()(const velto::core::AdoptedState::Step& step) const;
};
template <>
struct std::hash<velto::core::AdoptedState> {
    std::size_t operator()(const velto::core::AdoptedState& state) const;
};
