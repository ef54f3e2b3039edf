#include "VeltoCore/Conversation/SessionRecord.hpp"

#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"

namespace velto::core {
namespace {

using base::JsonError;
using base::JsonNode;

[[noreturn]] void fail(JsonError::Kind kind, std::string_view key, std::string_view what) {
    throw JsonError(kind, "conversation record \"" + std::string(key) + "\": " + std::string(what));
}

const JsonNode* member(const JsonNode& record, std::string_view key, bool required) {
    const JsonNode* node = record.findPresent(key);
    if (node == nullptr && required) fail(JsonError::Kind::typeMismatch, key, "missing");
    return node;
}

std::optional<std::string> text(const JsonNode& record, std::string_view key, bool required) {
    const JsonNode* node = member(record, key, required);
    if (node == nullptr) return std::nullopt;
    if (!node->isString()) fail(JsonError::Kind::typeMismatch, key, "not a string");
    return node->asString();
}

std::optional<base::Uuid> uuid(const JsonNode& record, std::string_view key, bool required) {
    const auto value = text(record, key, required);
    if (!value) return std::nullopt;
    const auto parsed = base::Uuid::parse(*value);
    if (!parsed) fail(JsonError::Kind::invalidValue, key, "not a UUID");
    return parsed;
}

SessionRecord::Date date(const JsonNode& record, std::string_view key) {
    const auto parsed = conversationDate(*text(record, key, true));
    if (!parsed) fail(JsonError::Kind::invalidValue, key, "not a date");
    return *parsed;
}

}  // namespace

std::optional<SessionKind> sessionKind(std::string_view rawValue) {
    if (rawValue == "bubble") return SessionKind::bubble;
    if (rawValue == "new") return SessionKind::new_;
    if (rawValue == "parent") return SessionKind::parent;
    return std::nullopt;
}

std::optional<SessionStatus> sessionStatus(std::string_view rawValue) {
    if (rawValue == "waiting") return SessionStatus::waiting;
    if (rawValue == "doing") return SessionStatus::doing;
    if (rawValue == "done") return SessionStatus::done;
    if (rawValue == "failed") return SessionStatus::failed;
    return std::nullopt;
}

std::optional<SessionRecord::Date> conversationDate(std::string_view text) {
    return base::Iso8601::parse(
        text, base::Iso8601Options{
                  .allowFraction = false, .allowOffset = true, .allowCompactOffset = false});
}

SessionRecord SessionRecord::decode(const JsonNode& node) {
    if (!node.isObject()) fail(JsonError::Kind::typeMismatch, "", "not an object");
    SessionRecord record;
    record.id = *uuid(node, "id", true);
    if (const JsonNode* bubbleID = member(node, "bubbleID", false)) {
        record.bubbleID = BubbleID::decode(*bubbleID);
    }
    record.bubbleUUID = uuid(node, "bubbleUUID", false);
    record.title = *text(node, "title", true);
    const auto kind = sessionKind(*text(node, "kind", true));
    if (!kind) fail(JsonError::Kind::invalidValue, "kind", "unknown kind");
    record.kind = *kind;
    const auto status = sessionStatus(*text(node, "status", true));
    if (!status) fail(JsonError::Kind::invalidValue, "status", "unknown status");
    record.status = *status;
    record.engine = text(node, "engine", false);
    record.engineSessionID = text(node, "engineSessionID", false);
    record.createdAt = date(node, "createdAt");
    record.updatedAt = date(node, "updatedAt");
    if (const JsonNode* eligible = member(node, "historyEligible", false)) {
        if (!eligible->isBoolean()) fail(JsonError::Kind::typeMismatch, "historyEligible", "");
        record.historyEligible = eligible->asBoolean();
    }
    const auto folder = base::FileUrl::path(*text(node, "workingDirectory", true));
    if (!folder) fail(JsonError::Kind::invalidValue, "workingDirectory", "not a file URL");
    record.workingDirectory = *folder;
    record.openPage = text(node, "openPage", false);
    if (const JsonNode* pages = member(node, "pages", false)) {
        if (!pages->isArray()) fail(JsonError::Kind::typeMismatch, "pages", "not an array");
        std::vector<std::string> list;
        for (const JsonNode& page : pages->asArray()) {
            if (!page.isString()) fail(JsonError::Kind::typeMismatch, "pages", "not a string");
            list.push_back(page.asString());
        }
        record.pages = std::move(list);
    }
    return record;
}

SessionRecord SessionRecord::fromBytes(std::string_view bytes) {
    return decode(base::JsonReader::parse(bytes, base::JsonReadOptions{.maxDepth = 64}));
}

}  // namespace velto::core
