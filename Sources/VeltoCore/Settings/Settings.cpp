#include "VeltoCore/Settings/Settings.hpp"

#include <fmt/format.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonNode;

// Deep enough for any settings another part of the system keeps in the file; shallow
// enough that a hostile file fails cleanly long before a recursive walk could exhaust the
// stack.
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

constexpr std::array<std::string_view, 6> kTextKeys = {
    "libraryPath", "preferredEngine", "modelTier", "claudeModel", "codexModel", "codexEffort",
};

[[noreturn]] void wrongType(std::string_view key, std::string_view wanted, const JsonNode& node) {
    throw JsonError(JsonError::Kind::typeMismatch,
                    fmt::format("settings: \"{}\" must be {}, not {}", key, wanted,
                                base::toString(node.kind())));
}

std::optional<std::string> optionalString(const base::JsonObject& object, std::string_view key) {
    const JsonNode* node = object.findPresent(key);
    if (node == nullptr) return std::nullopt;
    if (!node->isString()) wrongType(key, "a string", *node);
    return *node->ifString();
}

std::optional<std::string>& textField(Settings& settings, std::size_t index) {
    switch (index) {
        case 0:
            return settings.libraryPath;
        case 1:
            return settings.preferredEngine;
        case 2:
            return settings.modelTier;
        case 3:
            return settings.claudeModel;
        case 4:
            return settings.codexModel;
        default:
            return settings.codexEffort;
    }
}

const std::optional<std::string>& textField(const Settings& settings, std::size_t index) {
    return textField(const_cast<Settings&>(settings), index);
}

}  // namespace

Settings::Settings(std::optional<std::string> libraryPath,
                   std::optional<std::string> preferredEngine,
                   std::optional<std::string> claudeModel, std::optional<std::string> codexModel,
                   std::optional<std::string> codexEffort,
                   std::optional<std::int64_t> builtinVersionInstalled,
                   std::optional<std::string> modelTier, JSONMap extra,
                   std::vector<CustomProvider> customProviders,
                   std::optional<NewSessionChoice> newSessionChoice)
    : libraryPath(std::move(libraryPath)),
      preferredEngine(std::move(preferredEngine)),
      modelTier(std::move(modelTier)),
      claudeModel(std::move(claudeModel)),
      codexModel(std::move(codexModel)),
      codexEffort(std::move(codexEffort)),
      builtinVersionInstalled(builtinVersionInstalled),
      customProviders(std::move(customProviders)),
      newSessionChoice(std::move(newSessionChoice)),
      extra(std::move(extra)) {}

const Settings& Settings::defaults() {
    static const Settings value;
    return value;
}

const std::array<std::string_view, 9>& Settings::recordKeys() {
    static constexpr std::array<std::string_view, 9> keys = {
        "libraryPath",
        "preferredEngine",
        "modelTier",
        "claudeModel",
        "codexModel",
        "codexEffort",
        "builtinVersionInstalled",
        "customProviders",
        "newSessionChoice",
    };
    return keys;
}

const std::array<std::string_view, 7>& Settings::retiredKeys() {
    static constexpr std::array<std::string_view, 7> keys = {
        "notificationsEnabled", "notifyOnWaiting", "notifyOnDue",
        "badgeIncludesToday",   "showHidden",      "reduceMotionFollowsSystem",
        "lastModelChoice",
    };
    return keys;
}

bool Settings::isReservedKey(std::string_view key) {
    return isOneOfKeys(key, recordKeys()) || isOneOfKeys(key, retiredKeys());
}

base::JsonReadOptions Settings::readOptions() {
    base::JsonReadOptions options;
    options.maxDepth = kMaxDepth;
    options.maxBytes = kMaxBytes;
    return options;
}

template <class Node>
Settings Settings::decode(std::type_identity_t<Node>&& node) {
    const base::JsonObject* object = node.ifObject();
    if (object == nullptr) {
        throw JsonError(
            JsonError::Kind::typeMismatch,
            fmt::format("settings: expected an object, not {}", base::toString(node.kind())));
    }
    Settings settings;
    for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
        textField(settings, i) = optionalString(*object, kTextKeys[i]);
    }
    if (const JsonNode* version = object->findPresent("builtinVersionInstalled")) {
        const base::JsonNumber* number = version->ifNumber();
        if (number == nullptr) wrongType("builtinVersionInstalled", "an integer", *version);
        std::optional<std::int64_t> value = number->toInt64();
        if (!value) {
            throw JsonError(JsonError::Kind::typeMismatch,
                            fmt::format("settings: \"builtinVersionInstalled\" must be a 64-bit "
                                        "integer, not {}",
                                        number->text()));
        }
        settings.builtinVersionInstalled = *value;
    }
    if (const JsonNode* providers = object->findPresent("customProviders")) {
        const JsonNode::Array* list = providers->ifArray();
        if (list == nullptr) wrongType("customProviders", "an array", *providers);
        settings.customProviders.reserve(list->size());
        for (const JsonNode& provider : *list) {
            settings.customProviders.push_back(CustomProvider::decode(provider));
        }
    }
    if (const JsonNode* choice = object->findPresent("newSessionChoice")) {
        settings.newSessionChoice = NewSessionChoice::decode(*choice);
    } else {
        settings.newSessionChoice = NewSessionChoice::migrated(object->find("lastModelChoice"));
    }

    constexpr bool movable =
        !std::is_const_v<std::remove_reference_t<Node>> && std::is_rvalue_reference_v<Node&&>;
    for (std::size_t i = 0; i < object->size(); ++i) {
        const std::string& key = object->members()[i].key;
        if (isReservedKey(key)) continue;
        if constexpr (movable) {
            JsonNode& value = const_cast<base::JsonObject*>(object)->valueAt(i);
            settings.extra.insert_or_assign(key, JSONValue(std::move(value)));
        } else {
            settings.extra.insert_or_assign(key, JSONValue(object->members()[i].value));
        }
    }
    return settings;
}

Settings Settings::decode(const JsonNode& node) {
    return decode<const JsonNode&>(node);
}

Settings Settings::decode(JsonNode&& node) {
    return decode<JsonNode>(std::move(node));
}

Settings Settings::decode(std::string_view text) {
    return decode(base::JsonReader::parse(text, readOptions()));
}

void Settings::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    for (const auto& [key, value] : extra) {
        if (isReservedKey(key)) continue;
        writer.key(key);
        value.encode(writer);
    }
    for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
        const std::optional<std::string>& text = textField(*this, i);
        if (!text) continue;
        writer.key(kTextKeys[i]);
        writer.string(*text);
    }
    if (builtinVersionInstalled) {
        writer.key("builtinVersionInstalled");
        writer.number(*builtinVersionInstalled);
    }
    if (newSessionChoice) {
        writer.key("newSessionChoice");
        newSessionChoice->encode(writer);
    }
    if (!customProviders.empty()) {
        writer.key("customProviders");
        writer.beginArray();
        for (const CustomProvider& provider : customProviders)
            provider.encode(writer);
        writer.endArray();
    }
    writer.endObject();
}

JsonNode Settings::encode() const {
    base::JsonWriter writer;
    encode(writer);
    // One code path for the member rules; the record is small.
    return base::JsonReader::parse(writer.text(), readOptions());
}

std::string Settings::encoded() const {
    return base::JsonWriter::recordText(base::JsonWriter::Ending::lineFeed,
                                        [&](base::JsonWriter& writer) { encode(writer); });
}

bool operator==(const Settings& a, const Settings& b) {
    return a.libraryPath == b.libraryPath && a.preferredEngine == b.preferredEngine &&
           a.modelTier == b.modelTier && a.claudeModel == b.claudeModel &&
           a.codexModel == b.codexModel && a.codexEffort == b.codexEffort &&
           a.builtinVersionInstalled == b.builtinVersionInstalled &&
           a.customProviders == b.customProviders && a.newSessionChoice == b.newSessionChoice &&
           equalJSONMaps(a.extra, b.extra);
}

std::size_t Settings::hash() const {
    std::hash<std::string> text;
    std::size_t seed = 0x5e771265;
    for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
        const std::optional<std::string>& value = textField(*this, i);
        seed = hashCombine(seed, value ? text(*value) : 0x51ed27);
    }
    seed = hashCombine(seed, builtinVersionInstalled
                                 ? std::hash<std::int64_t>()(*builtinVersionInstalled)
                                 : 0x51ed27);
    for (const CustomProvider& provider : customProviders) {
        seed = hashCombine(seed, provider.hash());
    }
    seed = hashCombine(seed, newSessionChoice ? newSessionChoice->hash() : 0x51ed27);
    return hashCombine(seed, hashJSONMap(extra));
}

}  // namespace velto::core
