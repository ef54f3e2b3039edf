#include "VeltoCore/Model/BubbleMeta.hpp"

#include <fmt/format.h>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonKind;
using base::JsonNode;

// meta.json is a small hand-editable record; these bound a hostile file.
constexpr std::size_t kMetaMaxDepth = 256;
constexpr std::size_t kMetaMaxBytes = std::size_t{16} << 20;

[[noreturn]] void wrongType(std::string_view key, std::string_view wanted, const JsonNode& node) {
    throw JsonError(
        JsonError::Kind::typeMismatch,
        fmt::format("\"{}\": expected {}, found {}", key, wanted, base::toString(node.kind())));
}

std::optional<std::string> optionalString(const base::JsonObject& object, std::string_view key) {
    const JsonNode* node = object.findPresent(key);
    if (node == nullptr) return std::nullopt;
    if (!node->isString()) wrongType(key, "a string", *node);
    return *node->ifString();
}

std::optional<bool> optionalBool(const base::JsonObject& object, std::string_view key) {
    const JsonNode* node = object.findPresent(key);
    if (node == nullptr) return std::nullopt;
    if (!node->isBoolean()) wrongType(key, "a Boolean", *node);
    return *node->ifBoolean();
}

bool equalOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || base::canonicallyEqual(*a, *b);
}

std::size_t hashOptionalText(const std::optional<std::string>& text) {
    return text ? base::canonicalHash(*text) + 1 : 0;
}

void writeOptionalString(base::JsonWriter& writer, std::string_view key,
                         const std::optional<std::string>& value) {
    if (!value) return;
    writer.key(key);
    writer.string(*value);
}

}  // namespace

// MARK: InputPlan

InputPlan InputPlan::decode(const base::JsonNode& node) {
    const base::JsonObject* object = node.ifObject();
    if (object == nullptr) wrongType("input", "an object", node);
    const JsonNode* what = object->find("what");
    if (what == nullptr || !what->isString()) {
        throw JsonError(JsonError::Kind::typeMismatch, "\"input\": \"what\" must be a string");
    }
    InputPlan plan;
    plan.what = *what->ifString();
    plan.why = optionalString(*object, "why");
    plan.files = optionalBool(*object, "files").value_or(false);
    plan.text = optionalString(*object, "text");
    return plan;
}

base::JsonNode InputPlan::encode() const {
    base::JsonObject object;
    object.set("what", JsonNode(what));
    if (why) object.set("why", JsonNode(*why));
    object.set("files", JsonNode(files));
    if (text) object.set("text", JsonNode(*text));
    return JsonNode(std::move(object));
}

bool operator==(const InputPlan& a, const InputPlan& b) {
    return base::canonicallyEqual(a.what, b.what) && equalOptionalText(a.why, b.why) &&
           a.files == b.files && equalOptionalText(a.text, b.text);
}

std::size_t InputPlan::hash() const {
    std::size_t seed = base::canonicalHash(what);
    seed = hashCombine(seed, hashOptionalText(why));
    seed = hashCombine(seed, files ? 1 : 0);
    return hashCombine(seed, hashOptionalText(text));
}

// MARK: BubbleMeta

BubbleMeta::BubbleMeta(std::optional<std::string> icon, std::optional<std::string> color,
                       std::optional<InputPlan> input, std::optional<std::string> trigger,
                       bool hidden, std::vector<std::string> order,
                       std::optional<std::string> interactive, std::optional<std::string> kind,
                       bool demo, std::optional<bool> expanded, JSONMap extra)
    : icon(std::move(icon)),
      color(std::move(color)),
      input(std::move(input)),
      trigger(std::move(trigger)),
      hidden(hidden),
      order(std::move(order)),
      interactive(std::move(interactive)),
      kind(std::move(kind)),
      demo(demo),
      expanded(expanded),
      extra(std::move(extra)) {}

const BubbleMeta& BubbleMeta::empty() {
    static const BubbleMeta value;
    return value;
}

const std::vector<std::string_view>& BubbleMeta::recognizedKeys() {
    static const std::vector<std::string_view> keys{"icon",   "color",    "input",       "trigger",
                                                    "hidden", "order",    "interactive", "kind",
                                                    "demo",   "expanded", "refs"};
    return keys;
}

bool BubbleMeta::isRecognizedKey(std::string_view key) {
    return isOneOfKeys(key, recognizedKeys());
}

template <class Node>
BubbleMeta BubbleMeta::decode(std::type_identity_t<Node>&& node) {
    if (!node.isObject()) wrongType("meta", "an object", node);
    const base::JsonObject& object = node.asObject();
    BubbleMeta meta;
    meta.icon = optionalString(object, "icon");
    meta.color = optionalString(object, "color");
    if (const JsonNode* input = object.findPresent("input")) meta.input = InputPlan::decode(*input);
    meta.trigger = optionalString(object, "trigger");
    meta.hidden = optionalBool(object, "hidden").value_or(false);
    if (const JsonNode* order = object.findPresent("order")) {
        const JsonNode::Array* names = order->ifArray();
        if (names == nullptr) wrongType("order", "an array of strings", *order);
        meta.order.reserve(names->size());
        for (const JsonNode& name : *names) {
            if (!name.isString()) wrongType("order", "an array of strings", name);
            meta.order.push_back(*name.ifString());
        }
    }
    meta.interactive = optionalString(object, "interactive");
    meta.kind = optionalString(object, "kind");
    meta.demo = optionalBool(object, "demo").value_or(false);
    meta.expanded = optionalBool(object, "expanded");

    constexpr bool movable =
        !std::is_const_v<std::remove_reference_t<Node>> && std::is_rvalue_reference_v<Node&&>;
    for (std::size_t i = 0; i < object.size(); ++i) {
        const std::string& key = object.members()[i].key;
        if (isRecognizedKey(key)) continue;
        if constexpr (movable) {
            JsonNode& value = const_cast<base::JsonObject&>(object).valueAt(i);
            meta.extra.insert_or_assign(key, JSONValue(std::move(value)));
        } else {
            meta.extra.insert_or_assign(key, JSONValue(object.members()[i].value));
        }
    }
    return meta;
}

BubbleMeta BubbleMeta::decode(const base::JsonNode& node) {
    return decode<const base::JsonNode&>(node);
}

BubbleMeta BubbleMeta::decode(base::JsonNode&& node) {
    return decode<base::JsonNode>(std::move(node));
}

BubbleMeta BubbleMeta::decode(std::string_view text) {
    base::JsonReadOptions options;
    options.maxDepth = kMetaMaxDepth;
    options.maxBytes = kMetaMaxBytes;
    return decode(base::JsonReader::parse(text, options));
}

void BubbleMeta::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writeOptionalString(writer, "icon", icon);
    writeOptionalString(writer, "color", color);
    writer.key("input");
    if (input) {
        writer.beginObject();
        writer.key("what");
        writer.string(input->what);
        writeOptionalString(writer, "why", input->why);
        writer.key("files");
        writer.boolean(input->files);
        writeOptionalString(writer, "text", input->text);
        writer.endObject();
    } else {
        writer.null();
    }
    writeOptionalString(writer, "trigger", trigger);
    writer.key("hidden");
    writer.boolean(hidden);
    writer.key("order");
    writer.beginArray();
    for (const std::string& name : order)
        writer.string(name);
    writer.endArray();
    writeOptionalString(writer, "interactive", interactive);
    writeOptionalString(writer, "kind", kind);
    writer.key("demo");
    writer.boolean(demo);
    if (expanded) {
        writer.key("expanded");
        writer.boolean(*expanded);
    }
    for (const auto& [key, value] : extra) {
        if (isRecognizedKey(key)) continue;
        writer.key(key);
        value.encode(writer);
    }
    writer.endObject();
}

base::JsonNode BubbleMeta::encode() const {
    base::JsonWriter writer;
    encode(writer);
    // Writing and reading back keeps one code path for the member rules; records are small.
    return base::JsonReader::parse(writer.text());
}

std::string BubbleMeta::encoded() const {
    return base::JsonWriter::recordText(base::JsonWriter::Ending::lineFeed,
                                        [&](base::JsonWriter& writer) { encode(writer); });
}

void BubbleMeta::write(const storage::StorageEnvironment& environment,
                       const std::filesystem::path& url) const {
    try {
        // meta.json written in place ends at its closing brace, unlike the same record in a
        // change plan; readers take either.
        std::string text =
            base::JsonWriter::recordText(base::JsonWriter::Ending::closingBracket,
                                         [&](base::JsonWriter& writer) { encode(writer); });
        storage::AtomicFile(environment).write(text, url, storage::Durability::full);
    } catch (...) {
        throw LibraryError::unwritable(url, std::current_exception());
    }
}

std::optional<bool> BubbleMeta::directRun() const {
    auto it = extra.find("directRun");
    if (it == extra.end() || !it->second.node().isBoolean()) return std::nullopt;
    return *it->second.node().ifBoolean();
}

void BubbleMeta::setDirectRun(std::optional<bool> value) {
    if (!value) {
        extra.erase("directRun");
        return;
    }
    extra.insert_or_assign("directRun", JSONValue::boolean(*value));
}

std::optional<bool> BubbleMeta::browser() const {
    auto it = extra.find("browser");
    if (it != extra.end() && it->second.node().isBoolean()) return *it->second.node().ifBoolean();
    if (browserRequiresLogin()) return true;
    return std::nullopt;
}

bool BubbleMeta::browserRequiresLogin() const {
    auto it = extra.find("browser");
    if (it == extra.end()) return false;
    const std::string* text = it->second.node().ifString();
    return text != nullptr && *text == "login";
}

bool BubbleMeta::isHistory() const {
    auto it = extra.find("builtin");
    if (it == extra.end()) return false;
    const std::string* text = it->second.node().ifString();
    return text != nullptr && *text == "history";
}

bool operator==(const BubbleMeta& a, const BubbleMeta& b) {
    if (!equalOptionalText(a.icon, b.icon) || !equalOptionalText(a.color, b.color)) return false;
    if (a.input != b.input || !equalOptionalText(a.trigger, b.trigger)) return false;
    if (a.hidden != b.hidden || a.demo != b.demo || a.expanded != b.expanded) return false;
    if (a.order.size() != b.order.size()) return false;
    for (std::size_t i = 0; i < a.order.size(); ++i) {
        if (!base::canonicallyEqual(a.order[i], b.order[i])) return false;
    }
    if (!equalOptionalText(a.interactive, b.interactive) || !equalOptionalText(a.kind, b.kind)) {
        return false;
    }
    return equalJSONMaps(a.extra, b.extra);
}

std::size_t BubbleMeta::hash() const {
    std::size_t seed = hashOptionalText(icon);
    seed = hashCombine(seed, hashOptionalText(color));
    seed = hashCombine(seed, input ? input->hash() + 1 : 0);
    seed = hashCombine(seed, hashOptionalText(trigger));
    seed = hashCombine(seed, hidden ? 1 : 0);
    seed = hashCombine(seed, order.size());
    for (const std::string& name : order)
        seed = hashCombine(seed, base::canonicalHash(name));
    seed = hashCombine(seed, hashOptionalText(interactive));
    seed = hashCombine(seed, hashOptionalText(kind));
    seed = hashCombine(seed, demo ? 1 : 0);
    seed = hashCombine(seed, expanded ? (*expanded ? 2 : 1) : 0);
    return hashCombine(seed, hashJSONMap(extra));
}

}  // namespace velto::core
