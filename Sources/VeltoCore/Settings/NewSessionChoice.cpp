#include "VeltoCore/Settings/NewSessionChoice.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "VeltoBase/Json/JsonError.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonNode;

[[noreturn]] void wrongType(std::string_view key, const JsonNode& node) {
    throw JsonError(JsonError::Kind::typeMismatch,
                    fmt::format("newSessionChoice: \"{}\" must be a string, not {}", key,
                                base::toString(node.kind())));
}

std::string requiredString(const base::JsonObject& object, std::string_view key) {
    const JsonNode* node = object.find(key);
    if (node == nullptr) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        fmt::format("newSessionChoice: \"{}\" is missing", key));
    }
    if (!node->isString()) wrongType(key, *node);
    return *node->ifString();
}

// Absent, null and "" all mean "not chosen".
std::optional<std::string> optionalString(const base::JsonObject& object, std::string_view key) {
    const JsonNode* node = object.findPresent(key);
    if (node == nullptr) return std::nullopt;
    if (!node->isString()) wrongType(key, *node);
    if (node->ifString()->empty()) return std::nullopt;
    return *node->ifString();
}

// Migration is lenient: anything but a non-empty string is simply not carried over.
std::optional<std::string> nonEmptyString(const base::JsonObject& object, std::string_view key) {
    const JsonNode* node = object.find(key);
    if (node == nullptr || !node->isString() || node->ifString()->empty()) return std::nullopt;
    return *node->ifString();
}

void writeOptional(base::JsonWriter& writer, std::string_view key,
                   const std::optional<std::string>& value) {
    if (!value) return;
    writer.key(key);
    writer.string(*value);
}

}  // namespace

std::optional<NewSessionChoice> NewSessionChoice::migrated(const std::optional<JSONValue>& from) {
    return migrated(from ? &from->node() : nullptr);
}

std::optional<NewSessionChoice> NewSessionChoice::migrated(const JsonNode* from) {
    if (from == nullptr) return std::nullopt;
    const base::JsonObject* object = from->ifObject();
    if (object == nullptr) return std::nullopt;
    std::optional<std::string> tool = nonEmptyString(*object, "tool");
    std::optional<std::string> tier = nonEmptyString(*object, "tier");
    if (!tool || !tier) return std::nullopt;
    return NewSessionChoice(
        std::move(*tool), std::move(*tier), nonEmptyString(*object, "customProviderID"),
        nonEmptyString(*object, "effort"), nonEmptyString(*object, "localModel"));
}

NewSessionChoice NewSessionChoice::decode(const JsonNode& node) {
    const base::JsonObject* object = node.ifObject();
    if (object == nullptr) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        fmt::format("newSessionChoice: expected an object, not {}",
                                    base::toString(node.kind())));
    }
    std::string tool = requiredString(*object, "tool");
    std::string tier = requiredString(*object, "tier");
    return NewSessionChoice(
        std::move(tool), std::move(tier), optionalString(*object, "customProviderID"),
        optionalString(*object, "effort"), optionalString(*object, "localModel"));
}

void NewSessionChoice::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("tool");
    writer.string(tool);
    writer.key("tier");
    writer.string(tier);
    writeOptional(writer, "customProviderID", customProviderID);
    writeOptional(writer, "effort", effort);
    writeOptional(writer, "localModel", localModel);
    writer.endObject();
}

JsonNode NewSessionChoice::encode() const {
    base::JsonObject object;
    object.reserve(5);
    object.set("tool", JsonNode(tool));
    object.set("tier", JsonNode(tier));
    if (customProviderID) object.set("customProviderID", JsonNode(*customProviderID));
    if (effort) object.set("effort", JsonNode(*effort));
    if (localModel) object.set("localModel", JsonNode(*localModel));
    return JsonNode(std::move(object));
}

std::size_t NewSessionChoice::hash() const {
    std::hash<std::string> text;
    auto optional = [&](const std::optional<std::string>& value) {
        return value ? text(*value) : std::size_t{0x51ed27};
    };
    std::size_t seed = text(tool);
    seed = hashCombine(seed, text(tier));
    seed = hashCombine(seed, optional(customProviderID));
    seed = hashCombine(seed, optional(effort));
    return hashCombine(seed, optional(localModel));
}

}  // namespace velto::core
