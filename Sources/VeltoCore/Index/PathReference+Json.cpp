#include <fmt/format.h>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Index/PathReference.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonNode;
using base::JsonObject;
using base::JsonWriter;

// The document is the store's own, but it is read back from disk: bounded all the same.
// Unknown keys may hold nested values of a later format, hence the generous depth.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxBytes = std::size_t{1} << 30;

[[noreturn]] void fail(std::string detail) {
    throw JsonError(JsonError::Kind::typeMismatch, "references: " + std::move(detail));
}

const JsonObject& objectOf(const JsonNode& node, std::string_view what) {
    const JsonObject* object = node.ifObject();
    if (object == nullptr) fail(fmt::format("{} must be an object", what));
    return *object;
}

const JsonNode& required(const JsonObject& object, std::string_view key, std::string_view what) {
    const JsonNode* node = object.find(key);
    if (node == nullptr) fail(fmt::format("{}: missing \"{}\"", what, key));
    return *node;
}

const std::string& stringOf(const JsonNode& node, std::string_view key, std::string_view what) {
    const std::string* text = node.ifString();
    if (text == nullptr) fail(fmt::format("{}: \"{}\" must be a string", what, key));
    return *text;
}

std::string requiredString(const JsonObject& object, std::string_view key, std::string_view what) {
    return stringOf(required(object, key, what), key, what);
}

std::int64_t requiredInteger(const JsonObject& object, std::string_view key,
                             std::string_view what) {
    const base::JsonNumber* number = required(object, key, what).ifNumber();
    std::optional<std::int64_t> value;
    if (number != nullptr) value = number->toInt64();
    if (!value) fail(fmt::format("{}: \"{}\" must be an integer", what, key));
    return *value;
}

bool requiredBoolean(const JsonObject& object, std::string_view key, std::string_view what) {
    const JsonNode& node = required(object, key, what);
    if (!node.isBoolean()) fail(fmt::format("{}: \"{}\" must be a Boolean", what, key));
    return *node.ifBoolean();
}

// Absent and null alike mean "not there", as for every optional field of the system's records.
std::optional<std::string> optionalString(const JsonObject& object, std::string_view key,
                                          std::string_view what) {
    const JsonNode* node = object.findPresent(key);
    if (node == nullptr) return std::nullopt;
    return stringOf(*node, key, what);
}

const JsonNode::Array& arrayOf(const JsonNode& node, std::string_view key, std::string_view what) {
    const JsonNode::Array* array = node.ifArray();
    if (array == nullptr) fail(fmt::format("{}: \"{}\" must be an array", what, key));
    return *array;
}

std::vector<std::string> stringsOf(const JsonNode& node, std::string_view key,
                                   std::string_view what) {
    std::vector<std::string> strings;
    const JsonNode::Array& array = arrayOf(node, key, what);
    strings.reserve(array.size());
    for (const JsonNode& element : array)
        strings.push_back(stringOf(element, key, what));
    return strings;
}

PathReference decodeReference(const JsonNode& node) {
    constexpr std::string_view what = "reference";
    const JsonObject& object = objectOf(node, what);
    PathReference reference;
    reference.offset = requiredInteger(object, "offset", what);
    reference.length = requiredInteger(object, "length", what);
    reference.line = requiredInteger(object, "line", what);
    reference.text = requiredString(object, "text", what);
    const std::string raw = requiredString(object, "style", what);
    std::optional<PathReference::Style> style = PathReference::styleNamed(raw);
    if (!style) fail(fmt::format("reference: unknown style \"{}\"", raw));
    reference.style = *style;
    reference.escaped = requiredBoolean(object, "escaped", what);
    reference.decomposed = requiredBoolean(object, "decomposed", what);
    reference.privatePrefix = requiredBoolean(object, "privatePrefix", what);
    reference.variable = optionalString(object, "variable", what);
    reference.targetUUID = optionalString(object, "targetUUID", what);
    reference.targetPath = requiredString(object, "targetPath", what);
    return reference;
}

PathReferenceFile::Unresolved decodeUnresolved(const JsonNode& node) {
    constexpr std::string_view what = "unresolved";
    const JsonObject& object = objectOf(node, what);
    PathReferenceFile::Unresolved unresolved;
    unresolved.line = requiredInteger(object, "line", what);
    unresolved.text = requiredString(object, "text", what);
    unresolved.context = requiredString(object, "context", what);
    unresolved.reason = requiredString(object, "reason", what);
    return unresolved;
}

PathReferenceFile decodeFile(const JsonNode& node) {
    constexpr std::string_view what = "file";
    const JsonObject& object = objectOf(node, what);
    PathReferenceFile file;
    file.path = requiredString(object, "path", what);
    file.owner = requiredString(object, "owner", what);
    file.basePath = requiredString(object, "basePath", what);
    file.fingerprint = requiredString(object, "fingerprint", what);
    file.hash = requiredString(object, "hash", what);
    const JsonNode::Array& references =
        arrayOf(required(object, "references", what), "references", what);
    file.references.reserve(references.size());
    for (const JsonNode& reference : references)
        file.references.push_back(decodeReference(reference));
    const JsonNode::Array& unresolved =
        arrayOf(required(object, "unresolved", what), "unresolved", what);
    file.unresolved.reserve(unresolved.size());
    for (const JsonNode& entry : unresolved)
        file.unresolved.push_back(decodeUnresolved(entry));
    return file;
}

PathReferenceTarget decodeTarget(const JsonNode& node) {
    constexpr std::string_view what = "target";
    const JsonObject& object = objectOf(node, what);
    PathReferenceTarget target;
    target.path = requiredString(object, "path", what);
    target.present = requiredBoolean(object, "present", what);
    target.aliases = stringsOf(required(object, "aliases", what), "aliases", what);
    if (const JsonNode* relative = object.findPresent("relativeAliases")) {
        target.relativeAliases = stringsOf(*relative, "relativeAliases", what);
    }
    return target;
}

void encodeReference(JsonWriter& writer, const PathReference& reference) {
    writer.beginObject();
    writer.key("offset");
    writer.number(reference.offset);
    writer.key("length");
    writer.number(reference.length);
    writer.key("line");
    writer.number(reference.line);
    writer.key("text");
    writer.string(reference.text);
    writer.key("style");
    writer.string(PathReference::rawValue(reference.style));
    writer.key("escaped");
    writer.boolean(reference.escaped);
    writer.key("decomposed");
    writer.boolean(reference.decomposed);
    writer.key("privatePrefix");
    writer.boolean(reference.privatePrefix);
    if (reference.variable) {
        writer.key("variable");
        writer.string(*reference.variable);
    }
    if (reference.targetUUID) {
        writer.key("targetUUID");
        writer.string(*reference.targetUUID);
    }
    writer.key("targetPath");
    writer.string(reference.targetPath);
    writer.endObject();
}

void encodeFile(JsonWriter& writer, const PathReferenceFile& file) {
    writer.beginObject();
    writer.key("path");
    writer.string(file.path);
    writer.key("owner");
    writer.string(file.owner);
    writer.key("basePath");
    writer.string(file.basePath);
    writer.key("fingerprint");
    writer.string(file.fingerprint);
    writer.key("hash");
    writer.string(file.hash);
    writer.key("references");
    writer.beginArray();
    for (const PathReference& reference : file.references)
        encodeReference(writer, reference);
    writer.endArray();
    writer.key("unresolved");
    writer.beginArray();
    for (const PathReferenceFile::Unresolved& entry : file.unresolved) {
        writer.beginObject();
        writer.key("line");
        writer.number(entry.line);
        writer.key("text");
        writer.string(entry.text);
        writer.key("context");
        writer.string(entry.context);
        writer.key("reason");
        writer.string(entry.reason);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
}

void encodeStrings(JsonWriter& writer, const std::vector<std::string>& strings) {
    writer.beginArray();
    for (const std::string& text : strings)
        writer.string(text);
    writer.endArray();
}

void encodeTarget(JsonWriter& writer, const PathReferenceTarget& target) {
    writer.beginObject();
    writer.key("path");
    writer.string(target.path);
    writer.key("present");
    writer.boolean(target.present);
    writer.key("aliases");
    encodeStrings(writer, target.aliases);
    if (target.relativeAliases) {
        writer.key("relativeAliases");
        encodeStrings(writer, *target.relativeAliases);
    }
    writer.endObject();
}

}  // namespace

std::string PathReferenceSnapshot::encode() const {
    JsonWriter writer(
        base::JsonWriteOptions{.pretty = false, .sortedKeys = true, .escapeSlashes = false});
    writer.beginObject();
    writer.key("version");
    writer.number(version);
    writer.key("root");
    writer.string(root);
    writer.key("variables");
    writer.beginObject();
    for (const auto& [name, path] : variables) {
        writer.key(name);
        writer.string(path);
    }
    writer.endObject();
    writer.key("targets");
    writer.beginObject();
    for (const auto& [key, target] : targets) {
        writer.key(key);
        encodeTarget(writer, target);
    }
    writer.endObject();
    writer.key("files");
    writer.beginObject();
    for (const auto& [path, file] : files) {
        writer.key(path);
        encodeFile(writer, file);
    }
    writer.endObject();
    writer.endObject();
    return writer.take();
}

PathReferenceSnapshot PathReferenceSnapshot::decode(std::string_view json) {
    const JsonNode document = base::JsonReader::parse(
        json, base::JsonReadOptions{.maxDepth = kMaxDepth, .maxBytes = kMaxBytes});
    constexpr std::string_view what = "document";
    const JsonObject& object = objectOf(document, what);
    PathReferenceSnapshot snapshot;
    snapshot.version = requiredInteger(object, "version", what);
    snapshot.root = requiredString(object, "root", what);
    for (const base::JsonMember& member :
         objectOf(required(object, "variables", what), "\"variables\"")) {
        snapshot.variables[member.key] = stringOf(member.value, member.key, "variables");
    }
    for (const base::JsonMember& member :
         objectOf(required(object, "targets", what), "\"targets\"")) {
        snapshot.targets[member.key] = decodeTarget(member.value);
    }
    for (const base::JsonMember& member : objectOf(required(object, "files", what), "\"files\"")) {
        snapshot.files[member.key] = decodeFile(member.value);
    }
    return snapshot;
}

}  // namespace velto::core
