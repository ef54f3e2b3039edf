#include <fmt/format.h>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonNode;
using base::JsonObject;

[[noreturn]] void fail(std::string detail) {
    throw JsonError(JsonError::Kind::typeMismatch, std::move(detail));
}

const JsonObject& objectOf(const JsonNode& node, std::string_view what) {
    const JsonObject* object = node.ifObject();
    if (object == nullptr) fail(fmt::format("{}: expected an object", what));
    return *object;
}

JsonNode& required(JsonObject& object, std::string_view key) {
    JsonNode* node = object.find(key);
    if (node == nullptr) fail(fmt::format("Bubble: missing \"{}\"", key));
    return *node;
}

const std::string& stringOf(const JsonNode& node, std::string_view key) {
    const std::string* text = node.ifString();
    if (text == nullptr) fail(fmt::format("Bubble: \"{}\" must be a string", key));
    return *text;
}

std::filesystem::path urlOf(const JsonNode& node, std::string_view key) {
    std::optional<std::filesystem::path> path = base::FileUrl::path(stringOf(node, key));
    if (!path) fail(fmt::format("Bubble: \"{}\" is not a file URL", key));
    return std::move(*path);
}

BubbleFormat formatOf(const JsonNode& node, std::string_view key) {
    std::optional<BubbleFormat> format = bubbleFormat(stringOf(node, key));
    if (!format) fail(fmt::format("Bubble: \"{}\" is not a format", key));
    return *format;
}

}  // namespace

BubbleID BubbleID::decode(const base::JsonNode& node) {
    const JsonObject& object = objectOf(node, "BubbleID");
    const JsonNode* raw = object.find("rawValue");
    if (raw == nullptr || !raw->isString()) fail("BubbleID: \"rawValue\" must be a string");
    return BubbleID(*raw->ifString());
}

void BubbleID::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("rawValue");
    writer.string(rawValue_);
    writer.endObject();
}

Bubble Bubble::decode(const base::JsonNode& node) {
    return decode(JsonNode(node));
}

Bubble Bubble::decode(base::JsonNode&& node) {
    if (!node.isObject()) fail("Bubble: expected an object");
    JsonObject& object = node.asObject();
    auto data = std::make_shared<Data>();
    data->id = BubbleID::decode(required(object, "id"));
    if (const JsonNode* uuid = object.findPresent("uuid")) {
        std::optional<base::Uuid> parsed = base::Uuid::parse(stringOf(*uuid, "uuid"));
        if (!parsed) fail("Bubble: \"uuid\" is not a UUID");
        data->uuid = *parsed;
    }
    data->name = stringOf(required(object, "name"), "name");
    data->folderName = stringOf(required(object, "folderName"), "folderName");
    data->url = urlOf(required(object, "url"), "url");
    data->format = formatOf(required(object, "format"), "format");
    if (const JsonNode* format = object.findPresent("sourceFormat")) {
        data->sourceFormat = formatOf(*format, "sourceFormat");
    }
    data->meta = BubbleMeta::decode(std::move(required(object, "meta")));
    if (const JsonNode* url = object.findPresent("skillURL"))
        data->skillURL = urlOf(*url, "skillURL");
    if (const JsonNode* url = object.findPresent("runScriptURL")) {
        data->runScriptURL = urlOf(*url, "runScriptURL");
    }
    if (const JsonNode* url = object.findPresent("executionDirectory")) {
        data->executionDirectory = urlOf(*url, "executionDirectory");
    }
    const JsonNode& depth = required(object, "depth");
    std::optional<std::int64_t> depthValue;
    if (const base::JsonNumber* number = depth.ifNumber()) depthValue = number->toInt64();
    if (!depthValue || *depthValue < INT32_MIN || *depthValue > INT32_MAX) {
        fail("Bubble: \"depth\" must be an integer");
    }
    data->depth = static_cast<int>(*depthValue);
    if (const JsonNode* parent = object.findPresent("parentID")) {
        data->parentID = BubbleID::decode(*parent);
    }
    JsonNode& children = required(object, "children");
    JsonNode::Array* elements = children.ifArray();
    if (elements == nullptr) fail("Bubble: \"children\" must be an array");
    data->children.reserve(elements->size());
    for (JsonNode& child : *elements)
        data->children.push_back(decode(std::move(child)));
    const JsonNode& hidden = required(object, "effectiveHidden");
    if (!hidden.isBoolean()) fail("Bubble: \"effectiveHidden\" must be a Boolean");
    // Stored values are taken as they are: nothing is derived again.
    data->effectiveHidden = *hidden.ifBoolean();
    return make(std::move(data));
}

void Bubble::encode(base::JsonWriter& writer) const {
    const Data& d = *data_;
    writer.beginObject();
    writer.key("id");
    d.id.encode(writer);
    if (d.uuid) {
        writer.key("uuid");
        writer.string(d.uuid->uuidString());
    }
    writer.key("name");
    writer.string(d.name);
    writer.key("folderName");
    writer.string(d.folderName);
    writer.key("url");
    writer.string(base::FileUrl::string(d.url, true));
    writer.key("format");
    writer.string(toString(d.format));
    if (d.sourceFormat) {
        writer.key("sourceFormat");
        writer.string(toString(*d.sourceFormat));
    }
    writer.key("meta");
    d.meta.encode(writer);
    if (d.skillURL) {
        writer.key("skillURL");
        writer.string(base::FileUrl::string(*d.skillURL, false));
    }
    if (d.runScriptURL) {
        writer.key("runScriptURL");
        writer.string(base::FileUrl::string(*d.runScriptURL, false));
    }
    if (d.executionDirectory) {
        writer.key("executionDirectory");
        writer.string(base::FileUrl::string(*d.executionDirectory, true));
    }
    writer.key("depth");
    writer.number(d.depth);
    if (d.parentID) {
        writer.key("parentID");
        d.parentID->encode(writer);
    }
    writer.key("children");
    writer.beginArray();
    for (const Bubble& child : d.children)
        child.encode(writer);
    writer.endArray();
    writer.key("effectiveHidden");
    writer.boolean(d.effectiveHidden);
    writer.endObject();
}

}  // namespace velto::core
