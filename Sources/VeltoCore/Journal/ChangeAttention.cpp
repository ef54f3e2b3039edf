#include "VeltoCore/Journal/ChangeAttention.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

std::string_view rawValue(ChangeAttentionAction action) {
    switch (action) {
        case ChangeAttentionAction::continue_:
            return "continue";
        case ChangeAttentionAction::rollback:
            return "rollback";
        case ChangeAttentionAction::keep:
            return "keep";
    }
    return {};
}

std::optional<ChangeAttentionAction> changeAttentionActionFromRawValue(std::string_view text) {
    if (text == "continue") return ChangeAttentionAction::continue_;
    if (text == "rollback") return ChangeAttentionAction::rollback;
    if (text == "keep") return ChangeAttentionAction::keep;
    return std::nullopt;
}

void encodeChangeAttentionAction(base::JsonWriter& writer, ChangeAttentionAction action) {
    writer.string(
        rawValue(action == ChangeAttentionAction::rollback ? ChangeAttentionAction::keep : action));
}

ChangeAttentionAction decodeChangeAttentionAction(const PlanJsonValue& value) {
    const std::string& text = value.string();
    if (auto action = changeAttentionActionFromRawValue(text)) return *action;
    value.fail(DecodingError::Kind::dataCorrupted,
               "Cannot initialize ChangeAttentionAction from invalid String value " + text);
}

ChangeAttention::ChangeAttention(base::Uuid id, std::string title, std::string message,
                                 std::vector<ChangeAttentionAction> actions)
    : id(id),
      title(std::move(title)),
      message(std::move(message)),
      actions(offered(std::move(actions))) {}

std::vector<ChangeAttentionAction> ChangeAttention::offered(
    std::vector<ChangeAttentionAction> actions) {
    std::erase(actions, ChangeAttentionAction::rollback);
    if (actions.empty()) actions.push_back(ChangeAttentionAction::keep);
    return actions;
}

void ChangeAttention::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("id");
    PlanJson::writeUuid(writer, id);
    writer.key("title");
    writer.string(title);
    writer.key("message");
    writer.string(message);
    writer.key("actions");
    writer.beginArray();
    for (ChangeAttentionAction action : offered(actions))
        encodeChangeAttentionAction(writer, action);
    writer.endArray();
    writer.endObject();
}

ChangeAttention ChangeAttention::decode(const PlanJsonValue& value) {
    base::Uuid id = value.required("id").uuid();
    std::string title = value.required("title").string();
    std::string message = value.required("message").string();
    auto actions = value.required("actions").list(
        [](const PlanJsonValue& element) { return decodeChangeAttentionAction(element); });
    return ChangeAttention(id, std::move(title), std::move(message), std::move(actions));
}

}  // namespace velto::core

std::size_t std::hash<velto::core::ChangeAttention>::operator()(
    const velto::core::ChangeAttention& attention) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, attention.id);
    velto::core::hashInto(seed, attention.title);
    velto::core::hashInto(seed, attention.message);
    velto::core::mixHash(seed, attention.actions.size());
    for (auto action : attention.actions) {
        velto::core::mixHash(seed, static_cast<std::size_t>(action));
    }
    return seed;
}
