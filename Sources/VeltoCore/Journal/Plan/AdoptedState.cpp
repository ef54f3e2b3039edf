#include "VeltoCore/Journal/Plan/AdoptedState.hpp"

#include <array>

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 5> kPhaseNames = {"intent", "running", "stopped",
                                                         "ended-completed", "ended-kept"};

}  // namespace

std::string_view AdoptedState::rawValue(Phase phase) {
    return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::optional<AdoptedState::Phase> AdoptedState::phaseFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
        if (kPhaseNames[i] == text) return static_cast<Phase>(i);
    }
    return std::nullopt;
}

AdoptedState AdoptedState::fresh(std::size_t stepCount) {
    AdoptedState state;
    state.steps.resize(stepCount);
    return state;
}

void AdoptedState::Step::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("status");
    encodeStepStatus(writer, status);
    if (result) {
        writer.key("result");
        result->encode(writer);
    }
    if (receipt) {
        writer.key("receipt");
        writer.string(*receipt);
    }
    writer.endObject();
}

AdoptedState::Step AdoptedState::Step::decode(const PlanJsonValue& value) {
    Step step;
    step.status = decodeStepStatus(value.required("status"));
    if (auto result = value.optional("result")) step.result = PlanStep::decode(*result);
    if (auto receipt = value.optional("receipt")) step.receipt = receipt->string();
    return step;
}

void AdoptedState::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("phase");
    writer.string(rawValue(phase));
    writer.key("cursor");
    writer.number(cursor);
    writer.key("steps");
    writer.beginArray();
    for (const Step& step : steps)
        step.encode(writer);
    writer.endArray();
    writer.key("replanned");
    writer.number(replanned);
    if (attention) {
        writer.key("attention");
        attention->encode(writer);
    }
    if (resolution) {
        writer.key("resolution");
        resolution->encode(writer);
    }
    if (failure) {
        writer.key("failure");
        writer.string(*failure);
    }
    if (finishedAt) {
        writer.key("finishedAt");
        PlanJson::writeTime(writer, *finishedAt);
    }
    if (blocked) {
        writer.key("blocked");
        writer.string(*blocked);
    }
    writer.endObject();
}

AdoptedState AdoptedState::decode(const PlanJsonValue& value) {
    AdoptedState state;
    PlanJsonValue phaseValue = value.required("phase");
    const std::string& text = phaseValue.string();
    auto phase = phaseFromRawValue(text);
    if (!phase) {
        phaseValue.fail(DecodingError::Kind::dataCorrupted,
                        "Cannot initialize Phase from invalid String value " + text);
    }
    state.phase = *phase;
    state.cursor = value.required("cursor").int64();
    state.steps = value.required("steps").list(&Step::decode);
    state.replanned = value.required("replanned").int64();
    if (auto attention = value.optional("attention")) {
        state.attention = ChangeAttention::decode(*attention);
    }
    if (auto resolution = value.optional("resolution")) {
        state.resolution = ChangeResolution::decode(*resolution);
    }
    if (auto failure = value.optional("failure")) state.failure = failure->string();
    if (auto finishedAt = value.optional("finishedAt")) state.finishedAt = finishedAt->time();
    if (auto blocked = value.optional("blocked")) state.blocked = blocked->string();
    return state;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::AdoptedState::Step>::operator()(
    const velto::core::AdoptedState::Step& step) const {
    std::size_t seed = static_cast<std::size_t>(step.status);
    velto::core::hashInto(seed, step.result);
    velto::core::hashInto(seed, step.receipt);
    return seed;
}

std::size_t std::hash<velto::core::AdoptedState>::operator()(
    const velto::core::AdoptedState& state) const {
    std::size_t seed = static_cast<std::size_t>(state.phase);
    velto::core::hashInto(seed, state.cursor);
    velto::core::hashInto(seed, state.steps);
    velto::core::hashInto(seed, state.replanned);
    velto::core::hashInto(seed, state.attention);
    velto::core::hashInto(seed, state.resolution);
    velto::core::hashInto(seed, state.failure);
    velto::core::mixHash(seed, state.finishedAt.has_value());
    if (state.finishedAt) velto::core::hashInto(seed, state.finishedAt->time_since_epoch().count());
    velto::core::hashInto(seed, state.blocked);
    return seed;
}
