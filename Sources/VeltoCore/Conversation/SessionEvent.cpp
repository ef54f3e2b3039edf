#include "VeltoCore/Conversation/SessionEvent.hpp"

#include <array>
#include <string>
#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {
namespace {

using base::JsonError;
using base::JsonKind;
using base::JsonNode;
using Kind = SessionEvent::Kind;

constexpr std::array<std::pair<std::string_view, Kind>, 12> kCases{{
    {"user", Kind::user},
    {"assistantText", Kind::assistantText},
    {"assistantPartial", Kind::assistantPartial},
    {"step", Kind::step},
    {"file", Kind::file},
    {"options", Kind::options},
    {"image", Kind::image},
    {"error", Kind::error},
    {"status", Kind::status},
    {"notice", Kind::notice},
    {"card", Kind::card},
    {"presetSubmitted", Kind::presetSubmitted},
}};

[[noreturn]] void fail(JsonError::Kind kind, std::string_view what) {
    throw JsonError(kind, "conversation event: " + std::string(what));
}

const JsonNode& field(const JsonNode& value, std::string_view key, JsonKind kind) {
    const JsonNode* node = value.findPresent(key);
    if (node == nullptr)
        fail(JsonError::Kind::typeMismatch, "missing \"" + std::string(key) + "\"");
    if (node->kind() != kind) {
        fail(JsonError::Kind::typeMismatch, "\"" + std::string(key) + "\" of the wrong kind");
    }
    return *node;
}

// A URL text: a scheme ("file:", "https:") before anything else.
void url(const JsonNode& text) {
    const std::string& value = text.asString();
    const std::size_t colon = value.find(':');
    if (colon == 0 || colon == std::string::npos || value.find_first_of("/?#") < colon) {
        fail(JsonError::Kind::invalidValue, "not a URL");
    }
}

void checkFields(Kind kind, const JsonNode& value) {
    switch (kind) {
        case Kind::user:
            field(value, "text", JsonKind::string);
            for (const JsonNode& attachment :
                 field(value, "attachments", JsonKind::array).asArray()) {
                if (!attachment.isString()) fail(JsonError::Kind::typeMismatch, "attachment");
                url(attachment);
            }
            return;
        case Kind::assistantText:
        case Kind::error:
        case Kind::notice:
            field(value, "_0", JsonKind::string);
            return;
        case Kind::assistantPartial:
            if (!base::Uuid::parse(field(value, "id", JsonKind::string).asString())) {
                fail(JsonError::Kind::invalidValue, "not a UUID");
            }
            field(value, "text", JsonKind::string);
            return;
        case Kind::step: {
            field(value, "id", JsonKind::string);
            field(value, "name", JsonKind::string);
            field(value, "summary", JsonKind::string);
            const JsonNode* ok = value.findPresent("ok");
            if (ok != nullptr && !ok->isBoolean()) fail(JsonError::Kind::typeMismatch, "\"ok\"");
            return;
        }
        case Kind::file:
            url(field(value, "_0", JsonKind::string));
            return;
        case Kind::options:
            for (const JsonNode& option : field(value, "_0", JsonKind::array).asArray()) {
                if (!option.isString()) fail(JsonError::Kind::typeMismatch, "option");
            }
            return;
        case Kind::image:
            url(field(value, "_0", JsonKind::string));
            field(value, "alt", JsonKind::string);
            return;
        case Kind::status:
            if (!sessionStatus(field(value, "_0", JsonKind::string).asString())) {
                fail(JsonError::Kind::invalidValue, "unknown status");
            }
            return;
        case Kind::card:
            field(value, "id", JsonKind::string);
            field(value, "kind", JsonKind::string);
            field(value, "payload", JsonKind::object);
            field(value, "state", JsonKind::string);
            return;
        case Kind::presetSubmitted:
            return;
    }
}

}  // namespace

SessionEvent SessionEvent::decode(const JsonNode& node) {
    if (!node.isObject()) fail(JsonError::Kind::typeMismatch, "the event is no object");
    std::optional<std::pair<Kind, const JsonNode*>> found;
    int count = 0;
    for (const auto& member : node.asObject()) {
        for (const auto& [name, kind] : kCases) {
            if (member.key == name) {
                ++count;
                found = {kind, &member.value};
            }
        }
    }
    if (count != 1) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        "Invalid number of keys found, expected one.");
    }
    if (!found->second->isObject()) fail(JsonError::Kind::typeMismatch, "the case is no object");
    checkFields(found->first, *found->second);
    return SessionEvent{found->first};
}

SessionEntry SessionEntry::decode(const JsonNode& node) {
    if (!node.isObject()) fail(JsonError::Kind::typeMismatch, "the entry is no object");
    const JsonNode& time = field(node, "time", JsonKind::string);
    const auto date = conversationDate(time.asString());
    if (!date) fail(JsonError::Kind::invalidValue, "not a date");
    const JsonNode* event = node.findPresent("event");
    if (event == nullptr) fail(JsonError::Kind::typeMismatch, "missing \"event\"");
    return SessionEntry{*date, SessionEvent::decode(*event)};
}

SessionEntry SessionEntry::fromLine(std::string_view line) {
    return decode(base::JsonReader::parse(line, base::JsonReadOptions{.maxDepth = 128}));
}

}  // namespace velto::core
