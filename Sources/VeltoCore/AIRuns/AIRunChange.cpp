#include "VeltoCore/AIRuns/AIRunChange.hpp"

#include <array>

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 4> kKindTexts{"added", "modified", "deleted", "moved"};

}  // namespace

std::string_view AIRunChange::kindText(Kind kind) {
    return kKindTexts[static_cast<std::size_t>(kind)];
}

std::optional<AIRunChange::Kind> AIRunChange::kindNamed(std::string_view text) {
    for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
        if (kKindTexts[i] == text) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

void AIRunChange::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("kind");
    writer.string(kindText(kind));
    if (before) {
        writer.key("before");
        before->encode(writer);
    }
    if (after) {
        writer.key("after");
        after->encode(writer);
    }
    writer.endObject();
}

AIRunChange AIRunChange::decode(const PlanJsonValue& value) {
    AIRunChange change;
    change.kind = static_cast<Kind>(value.required("kind").oneOf(kKindTexts, "Kind"));
    if (auto before = value.optional("before"))
        change.before = AIRunSnapshot::Entry::decode(*before);
    if (auto after = value.optional("after")) change.after = AIRunSnapshot::Entry::decode(*after);
    return change;
}

}  // namespace velto::core
