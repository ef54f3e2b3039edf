#pragma once

// One file operation of a change plan. Every path is a stored path. Reading checks the
// JSON types only, not whether the fields fit the kind: the executor refuses a step that
// lacks what its kind needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/Plan/BoxedOptional.hpp"
#include "VeltoCore/Journal/Plan/StepContent.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoCore/Journal/Plan/StoredPath.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"

namespace velto::core {

class PlanJsonValue;

struct PlanStep {
    // Cases in their declaration order; each one's text is its name.
    enum class Kind { move, mkdir, rmdir, write, marker, origin, trash, copyTree, removeTree };

    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view text);
    // write, marker and origin.
    static bool isWriteLike(Kind kind) {
        return kind == Kind::write || kind == Kind::marker || kind == Kind::origin;
    }

    // The large values are boxed: a plan holds many steps, and each uses few of them.
    Kind kind = Kind::move;
    StoredPath path;
    BoxedOptional<StoredPath> to;
    BoxedOptional<StepIdentity> identity;
    BoxedOptional<StepContent> content;
    BoxedOptional<StepContent> previous;
    std::optional<std::uint16_t> permissions;
    BoxedOptional<TreeManifest> manifest;
    std::optional<bool> completeMarker;

    friend bool operator==(const PlanStep&, const PlanStep&) = default;

    void encode(base::JsonWriter& writer) const;
    static PlanStep decode(const PlanJsonValue& value);

    // The step alone, in the plan writer's form.
    std::string encode() const;
    static PlanStep decode(std::string_view text);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::PlanStep> {
    std::size_t operator()(const velto::core::PlanStep& step) const;
};
