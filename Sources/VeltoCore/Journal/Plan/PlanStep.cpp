#include "VeltoCore/Journal/Plan/PlanStep.hpp"

#include <array>

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 9> kKindNames = {
    "move", "mkdir", "rmdir", "write", "marker", "origin", "trash", "copyTree", "removeTree"};

}  // namespace

std::string_view PlanStep::rawValue(Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<PlanStep::Kind> PlanStep::kindFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == text) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

void PlanStep::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("kind");
    writer.string(rawValue(kind));
    writer.key("path");
    path.encode(writer);
    if (to) {
        writer.key("to");
        to->encode(writer);
    }
    if (identity) {
        writer.key("identity");
        identity->encode(writer);
    }
    if (content) {
        writer.key("content");
        content->encode(writer);
    }
    if (previous) {
        writer.key("previous");
        previous->encode(writer);
    }
    if (permissions) {
        writer.key("permissions");
        writer.number(*permissions);
    }
    if (manifest) {
        writer.key("manifest");
        manifest->encode(writer);
    }
    if (completeMarker) {
        writer.key("completeMarker");
        writer.boolean(*completeMarker);
    }
    writer.endObject();
}

PlanStep PlanStep::decode(const PlanJsonValue& value) {
    PlanStep step;
    PlanJsonValue kindValue = value.required("kind");
    const std::string& kindText = kindValue.string();
    auto kind = kindFromRawValue(kindText);
    if (!kind) {
        kindValue.fail(DecodingError::Kind::dataCorrupted,
                       "Cannot initialize Kind from invalid String value " + kindText);
    }
    step.kind = *kind;
    step.path = StoredPath::decode(value.required("path"));
    if (auto to = value.optional("to")) step.to = StoredPath::decode(*to);
    if (auto identity = value.optional("identity")) step.identity = StepIdentity::decode(*identity);
    if (auto content = value.optional("content")) step.content = StepContent::decode(*content);
    if (auto previous = value.optional("previous")) step.previous = StepContent::decode(*previous);
    if (auto permissions = value.optional("permissions")) step.permissions = permissions->uint16();
    if (auto manifest = value.optional("manifest")) step.manifest = TreeManifest::decode(*manifest);
    if (auto marker = value.optional("completeMarker")) step.completeMarker = marker->boolean();
    return step;
}

std::string PlanStep::encode() const {
    return PlanJson::encode(*this);
}

PlanStep PlanStep::decode(std::string_view text) {
    return PlanJson::decode<PlanStep>(text);
}

}  // namespace velto::core

std::size_t std::hash<velto::core::PlanStep>::operator()(const velto::core::PlanStep& step) const {
    std::size_t seed = static_cast<std::size_t>(step.kind);
    velto::core::hashInto(seed, step.path);
    velto::core::hashInto(seed, step.to);
    velto::core::hashInto(seed, step.identity);
    velto::core::hashInto(seed, step.content);
    velto::core::hashInto(seed, step.previous);
    velto::core::hashInto(seed, step.permissions);
    velto::core::hashInto(seed, step.manifest);
    velto::core::hashInto(seed, step.completeMarker);
    return seed;
}
