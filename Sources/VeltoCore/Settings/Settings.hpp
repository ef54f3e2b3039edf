#pragma once

// The record held in `settings.json`: the library the application opens, the per-tool model
// preferences, the built-in content version last installed, the user's custom providers,
// the new-session choice, and every other key of the file in `extra`.
//
// Reading and writing keep every key the record does not know with its JSON value, so keys
// of other parts of the system (and of newer versions) survive a read-modify-write. The
// retired keys are dropped on reading and never written; `extra` never reaches the file
// under a record key or a retired key, whatever it holds. A file that still has the old
// "lastModelChoice" and no "newSessionChoice" reads with the choice carried over, and the
// next write stores it under "newSessionChoice".

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/CustomProvider/CustomProvider.hpp"
#include "VeltoCore/Model/JSONValue.hpp"
#include "VeltoCore/Settings/NewSessionChoice.hpp"

namespace velto::core {

class Settings {
public:
    std::optional<std::string> libraryPath;
    std::optional<std::string> preferredEngine;
    std::optional<std::string> modelTier;
    std::optional<std::string> claudeModel;
    std::optional<std::string> codexModel;
    std::optional<std::string> codexEffort;
    std::optional<std::int64_t> builtinVersionInstalled;
    std::vector<CustomProvider> customProviders;
    std::optional<NewSessionChoice> newSessionChoice;
    JSONMap extra;

    // The defaults: every optional field absent, no providers, nothing in `extra`.
    Settings() = default;
    // Stores the values unchanged (the argument order is not the field order).
    Settings(std::optional<std::string> libraryPath, std::optional<std::string> preferredEngine,
             std::optional<std::string> claudeModel, std::optional<std::string> codexModel,
             std::optional<std::string> codexEffort,
             std::optional<std::int64_t> builtinVersionInstalled,
             std::optional<std::string> modelTier, JSONMap extra,
             std::vector<CustomProvider> customProviders,
             std::optional<NewSessionChoice> newSessionChoice);

    // The default record.
    static const Settings& defaults();

    // The nine keys the record's own fields decide, in reading order.
    static const std::array<std::string_view, 9>& recordKeys();
    // Keys of earlier versions: dropped when read, never written.
    static const std::array<std::string_view, 7>& retiredKeys();
    // Whether `key` (canonically) is a record key or a retired key.
    static bool isReservedKey(std::string_view key);

    // Reads the record from a JSON object. Throws base::JsonError when the node is no
    // object, a record key holds a value of the wrong type, a provider cannot be read or
    // "newSessionChoice" is neither null nor a valid choice. No partial record.
    static Settings decode(const base::JsonNode& node);
    static Settings decode(base::JsonNode&& node);
    // Parses the text of a settings file with the reading limits below; throws
    // base::JsonError (damaged text, past a limit, or the errors of the node forms).
    static Settings decode(std::string_view text);
    // A std::string or a literal is text too: without this, it would convert to a JSON
    // string node as readily as to a view, and the call would be ambiguous.
    template <std::convertible_to<std::string_view> Text>
    static Settings decode(const Text& text) {
        return decode(std::string_view(text));
    }
    // The limits for reading a settings file: nesting depth and size.
    static base::JsonReadOptions readOptions();

    // The record as one JSON object (`extra` first, then the record's own keys over it).
    base::JsonNode encode() const;
    // Writes the same object at the writer's current position, without building it.
    // Throws base::JsonError when the writer refuses a value (a provider whose address is
    // not a URL, text that is not UTF-8).
    void encode(base::JsonWriter& writer) const;
    // The file's text: pretty-printed, keys sorted, "/" escaped, one line feed at the end.
    std::string encoded() const;

    friend bool operator==(const Settings& a, const Settings& b);
    std::size_t hash() const;

private:
    // The body of both node forms. `Node` is never deduced, so only they reach it (by
    // naming it); every other call resolves to them.
    template <class Node>
    static Settings decode(std::type_identity_t<Node>&& node);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::Settings> {
    std::size_t operator()(const velto::core::Settings& settings) const { return settings.hash(); }
};
