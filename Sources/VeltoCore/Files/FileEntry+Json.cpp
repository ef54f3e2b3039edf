#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "VeltoBase/Json/Decimal.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoCore/Files/FileEntry.hpp"

namespace velto::core {
namespace {

using base::Decimal;
using base::JsonError;
using base::JsonNode;
using base::JsonNumber;
using base::JsonObject;

std::int64_t referenceNanoseconds() {
    return std::chrono::nanoseconds(base::ReferenceDate::epoch.time_since_epoch()).count();
}

JsonNode dateNode(FileEntry::Date date) {
    // In 128 bits: dates near the ends of the 64-bit range must not overflow.
    const __int128 nanoseconds =
        static_cast<__int128>(date.time_since_epoch().count()) - referenceNanoseconds();
    const bool negative = nanoseconds < 0;
    const auto magnitude = static_cast<Decimal::Mantissa>(negative ? -nanoseconds : nanoseconds);
    return JsonNode(*Decimal::fromParts(negative, magnitude, -9));
}

FileEntry::Date readDate(const JsonNode& node) {
    const auto decimal = node.asNumber().toDecimal();
    if (!decimal) throw JsonError(JsonError::Kind::invalidNumber, "modifiedAt");
    const auto scaled = Decimal::fromParts(decimal->isNegative(), decimal->mantissa(),
                                           std::int64_t(decimal->exponent()) + 9);
    // Below 10^21 nanoseconds the value fits 128 bits with room for the epoch shift.
    if (!scaled || !scaled->isInteger() || scaled->digitCount() + scaled->exponent() > 21) {
        throw JsonError(JsonError::Kind::invalidValue, "modifiedAt is not a representable date");
    }
    __int128 nanoseconds = static_cast<__int128>(scaled->mantissa());
    for (std::int32_t i = 0; i < scaled->exponent(); ++i)
        nanoseconds *= 10;
    if (scaled->isNegative()) nanoseconds = -nanoseconds;
    nanoseconds += referenceNanoseconds();
    if (nanoseconds < std::numeric_limits<std::int64_t>::min() ||
        nanoseconds > std::numeric_limits<std::int64_t>::max()) {
        throw JsonError(JsonError::Kind::invalidValue, "modifiedAt is not a representable date");
    }
    const auto sinceUnix = static_cast<std::int64_t>(nanoseconds);
    return FileEntry::Date(std::chrono::nanoseconds(sinceUnix));
}

std::int64_t readInteger(const JsonNode& node, std::string_view key) {
    const auto value = node.asNumber().toInt64();
    if (!value) {
        throw JsonError(JsonError::Kind::invalidValue, fmt::format("{} is not an integer", key));
    }
    return *value;
}

const JsonNode& required(const JsonObject& object, std::string_view key) {
    const JsonNode* node = object.find(key);
    if (node == nullptr) {
        throw JsonError(JsonError::Kind::invalidValue, fmt::format("missing key {}", key));
    }
    return *node;
}

}  // namespace

JsonNode FileEntry::encode() const {
    JsonObject object;
    object.reserve(10);
    object.set("id", JsonNode(id_));
    object.set("name", JsonNode(name_));
    object.set("url", JsonNode(url_.native()));
    object.set("isDirectory", JsonNode(isDirectory_));
    object.set("isBubble", JsonNode(isBubble_));
    if (modifiedAt_) object.set("modifiedAt", dateNode(*modifiedAt_));
    if (size_) object.set("size", JsonNode(*size_));
    object.set("kind", JsonNode(kind_.rawValue()));
    if (children_) {
        JsonNode::Array array;
        array.reserve(children_->size());
        for (const FileEntry& child : *children_)
            array.push_back(child.encode());
        object.set("children", JsonNode(std::move(array)));
    }
    if (childCount_) object.set("childCount", JsonNode(*childCount_));
    return JsonNode(std::move(object));
}

FileEntry FileEntry::decode(const JsonNode& json) {
    const JsonObject& object = json.asObject();
    const std::string& kindName = required(object, "kind").asString();
    const auto kind = FileKind::fromRawValue(kindName);
    if (!kind) {
        throw JsonError(JsonError::Kind::invalidValue, fmt::format("unknown kind {}", kindName));
    }
    std::optional<Date> modifiedAt;
    if (const JsonNode* node = object.findPresent("modifiedAt")) modifiedAt = readDate(*node);
    std::optional<std::int64_t> size;
    if (const JsonNode* node = object.findPresent("size")) size = readInteger(*node, "size");
    std::optional<std::vector<FileEntry>> children;
    if (const JsonNode* node = object.findPresent("children")) {
        const JsonNode::Array& array = node->asArray();
        children.emplace();
        children->reserve(array.size());
        for (const JsonNode& child : array)
            children->push_back(decode(child));
    }
    std::optional<std::int64_t> childCount;
    if (const JsonNode* node = object.findPresent("childCount")) {
        childCount = readInteger(*node, "childCount");
    }
    return FileEntry(required(object, "id").asString(), required(object, "name").asString(),
                     std::filesystem::path(required(object, "url").asString()),
                     required(object, "isDirectory").asBoolean(),
                     required(object, "isBubble").asBoolean(), modifiedAt, size, *kind,
                     std::move(children), childCount);
}

}  // namespace velto::core
