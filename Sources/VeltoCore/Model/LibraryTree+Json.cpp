#include <fmt/format.h>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonNode;

// Each level of Bubbles nests three JSON levels (object, "children", object), so this
// leaves room for Bubbles about 170 levels deep, and it is as deep as the reader's own
// recursion is known to be safe on a default stack; the cache of a large library runs
// to hundreds of megabytes.
constexpr std::size_t kTreeMaxDepth = 512;
constexpr std::size_t kTreeMaxBytes = std::size_t{1} << 30;

[[noreturn]] void fail(std::string detail) {
    throw JsonError(JsonError::Kind::typeMismatch, std::move(detail));
}

JsonNode& member(base::JsonObject& object, std::string_view key, std::string_view owner) {
    JsonNode* node = object.find(key);
    if (node == nullptr) fail(fmt::format("{}: missing \"{}\"", owner, key));
    return *node;
}

std::filesystem::path urlMember(base::JsonObject& object, std::string_view key,
                                std::string_view owner) {
    const std::string* text = member(object, key, owner).ifString();
    if (text == nullptr) fail(fmt::format("{}: \"{}\" must be a string", owner, key));
    std::optional<std::filesystem::path> path = base::FileUrl::path(*text);
    if (!path) fail(fmt::format("{}: \"{}\" is not a file URL", owner, key));
    return std::move(*path);
}

}  // namespace

void LibraryTree::write(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("rootURL");
    writer.string(base::FileUrl::string(rootURL_, true));
    writer.key("roots");
    writer.beginArray();
    for (const Bubble& root : *roots_)
        root.write(writer);
    writer.endArray();
    writer.key("generatedAt");
    writer.number(base::ReferenceDate::secondsSince(generatedAt_));
    writer.key("warnings");
    writer.beginArray();
    for (const LibraryWarning& warning : warnings_) {
        writer.beginObject();
        writer.key("url");
        writer.string(base::FileUrl::string(warning.url, false));
        writer.key("reason");
        writer.string(warning.reason);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
}

std::string LibraryTree::encoded() const {
    base::JsonWriter writer;
    write(writer);
    return writer.take();
}

LibraryTree LibraryTree::decode(std::string_view text) {
    base::JsonReadOptions options;
    options.maxDepth = kTreeMaxDepth;
    options.maxBytes = kTreeMaxBytes;
    return fromJSON(base::JsonReader::parse(text, options));
}

LibraryTree LibraryTree::fromJSON(base::JsonNode&& node) {
    base::JsonObject* object = node.ifObject();
    if (object == nullptr) fail("LibraryTree: expected an object");
    std::filesystem::path rootURL = urlMember(*object, "rootURL", "LibraryTree");

    JsonNode::Array* roots = member(*object, "roots", "LibraryTree").ifArray();
    if (roots == nullptr) fail("LibraryTree: \"roots\" must be an array");
    std::vector<Bubble> bubbles;
    bubbles.reserve(roots->size());
    for (JsonNode& root : *roots)
        bubbles.push_back(Bubble::fromJSON(std::move(root)));

    const base::JsonNumber* seconds = member(*object, "generatedAt", "LibraryTree").ifNumber();
    if (seconds == nullptr) fail("LibraryTree: \"generatedAt\" must be a number");
    std::optional<Date> generatedAt = base::ReferenceDate::fromSeconds(seconds->toDouble());
    if (!generatedAt) fail("LibraryTree: \"generatedAt\" is out of range");

    JsonNode::Array* list = member(*object, "warnings", "LibraryTree").ifArray();
    if (list == nullptr) fail("LibraryTree: \"warnings\" must be an array");
    std::vector<LibraryWarning> warnings;
    warnings.reserve(list->size());
    for (JsonNode& entry : *list) {
        base::JsonObject* warning = entry.ifObject();
        if (warning == nullptr) fail("LibraryWarning: expected an object");
        std::filesystem::path url = urlMember(*warning, "url", "LibraryWarning");
        std::string* reason = member(*warning, "reason", "LibraryWarning").ifString();
        if (reason == nullptr) fail("LibraryWarning: \"reason\" must be a string");
        warnings.emplace_back(std::move(url), std::move(*reason));
    }
    return LibraryTree(std::move(rootURL), std::move(bubbles), *generatedAt, std::move(warnings));
}

}  // namespace velto::core
