#include "VeltoCore/CustomProvider/CustomProvider.hpp"

#include <fmt/format.h>

#include <functional>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Model/JSONValue.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonNode;

[[noreturn]] void fail(JsonError::Kind kind, std::string detail) {
    throw JsonError(kind, std::move(detail));
}

const std::string& requiredString(const base::JsonObject& object, std::string_view key) {
    const JsonNode* node = object.find(key);
    if (node == nullptr) {
        fail(JsonError::Kind::typeMismatch, fmt::format("custom provider: \"{}\" is missing", key));
    }
    if (!node->isString()) {
        fail(JsonError::Kind::typeMismatch,
             fmt::format("custom provider: \"{}\" must be a string, not {}", key,
                         base::toString(node->kind())));
    }
    return *node->ifString();
}

bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void CustomProvider::checkURL(std::string_view text) {
    if (!isURLString(text)) {
        fail(JsonError::Kind::invalidValue,
             fmt::format("custom provider: \"baseURL\" is not a URL: \"{}\"", text));
    }
}

CustomProvider::CustomProvider(std::string id, std::string name, std::string baseURL,
                               std::optional<std::string> model, Format format)
    : id(std::move(id)),
      name(std::move(name)),
      baseURL(std::move(baseURL)),
      model(std::move(model)),
      format(format) {
    checkURL(this->baseURL);
}

std::string_view toString(CustomProvider::Format format) {
    switch (format) {
        case CustomProvider::Format::openAI:
            return "openAI";
        case CustomProvider::Format::anthropic:
            return "anthropic";
    }
    return "openAI";
}

std::optional<CustomProvider::Format> customProviderFormat(std::string_view word) {
    if (word == "openAI") return CustomProvider::Format::openAI;
    if (word == "anthropic") return CustomProvider::Format::anthropic;
    return std::nullopt;
}

bool CustomProvider::isURLString(std::string_view text) {
    if (text.empty()) return false;
    bool fragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7f) return false;
        switch (c) {
            case '"':
            case '<':
            case '>':
            case '\\':
            case '^':
            case '`':
            case '{':
            case '|':
            case '}':
                return false;
            case '%':
                if (i + 2 >= text.size()) return false;
                if (!isHexDigit(static_cast<unsigned char>(text[i + 1])) ||
                    !isHexDigit(static_cast<unsigned char>(text[i + 2]))) {
                    return false;
                }
                i += 2;
                break;
            case '#':
                if (fragment) return false;
                fragment = true;
                break;
            default:
                break;
        }
    }
    return true;
}

CustomProvider CustomProvider::decode(const JsonNode& node) {
    const base::JsonObject* object = node.ifObject();
    if (object == nullptr) {
        fail(JsonError::Kind::typeMismatch,
             fmt::format("custom provider: expected an object, not {}",
                         base::toString(node.kind())));
    }
    CustomProvider provider;
    provider.id = requiredString(*object, "id");
    provider.name = requiredString(*object, "name");
    provider.baseURL = requiredString(*object, "baseURL");
    checkURL(provider.baseURL);
    if (const JsonNode* model = object->findPresent("model")) {
        if (!model->isString()) {
            fail(JsonError::Kind::typeMismatch,
                 fmt::format("custom provider: \"model\" must be a string, not {}",
                             base::toString(model->kind())));
        }
        provider.model = *model->ifString();
    }
    const std::string& word = requiredString(*object, "format");
    std::optional<Format> format = customProviderFormat(word);
    if (!format) {
        fail(JsonError::Kind::invalidValue,
             fmt::format("custom provider: unknown format \"{}\"", word));
    }
    provider.format = *format;
    return provider;
}

void CustomProvider::encode(base::JsonWriter& writer) const {
    // A file with an address that reads back as damaged must never be written.
    checkURL(baseURL);
    writer.beginObject();
    writer.key("id");
    writer.string(id);
    writer.key("name");
    writer.string(name);
    writer.key("baseURL");
    writer.string(baseURL);
    if (model) {
        writer.key("model");
        writer.string(*model);
    }
    writer.key("format");
    writer.string(toString(format));
    writer.endObject();
}

JsonNode CustomProvider::encode() const {
    checkURL(baseURL);
    base::JsonObject object;
    object.reserve(5);
    object.set("id", JsonNode(id));
    object.set("name", JsonNode(name));
    object.set("baseURL", JsonNode(baseURL));
    if (model) object.set("model", JsonNode(*model));
    object.set("format", JsonNode(toString(format)));
    return JsonNode(std::move(object));
}

std::size_t CustomProvider::hash() const {
    std::hash<std::string> text;
    std::size_t seed = text(id);
    seed = hashCombine(seed, text(name));
    seed = hashCombine(seed, text(baseURL));
    seed = hashCombine(seed, model ? text(*model) : 0x51ed27);
    return hashCombine(seed, static_cast<std::size_t>(format));
}

}  // namespace velto::core
