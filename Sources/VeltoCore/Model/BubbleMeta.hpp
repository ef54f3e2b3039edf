#pragma once

// The settings record of one Bubble, stored as its `meta.json`, and the input a Bubble
// declares.
//
// Unknown keys of the file are kept in `extra` with their JSON values, so a
// read-modify-write keeps what newer versions and other parts of the system wrote. The
// retired key "refs" is dropped on reading and never written.

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Model/JSONValue.hpp"

namespace velto::storage {
class StorageEnvironment;
}

namespace velto::core {

struct InputPlan {
    std::string what;
    std::optional<std::string> why;
    bool files = false;
    std::optional<std::string> text;

    InputPlan() = default;
    InputPlan(std::string what, std::optional<std::string> why = std::nullopt, bool files = false,
              std::optional<std::string> text = std::nullopt)
        : what(std::move(what)), why(std::move(why)), files(files), text(std::move(text)) {}

    // Throws base::JsonError when "what" is missing or a member has the wrong type.
    static InputPlan decode(const base::JsonNode& node);
    base::JsonNode encode() const;

    friend bool operator==(const InputPlan& a, const InputPlan& b);
    std::size_t hash() const;
};

class BubbleMeta {
public:
    std::optional<std::string> icon;
    std::optional<std::string> color;
    std::optional<InputPlan> input;
    std::optional<std::string> trigger;
    bool hidden = false;
    std::vector<std::string> order;
    std::optional<std::string> interactive;
    std::optional<std::string> kind;
    bool demo = false;
    std::optional<bool> expanded;
    JSONMap extra;

    BubbleMeta() = default;
    BubbleMeta(std::optional<std::string> icon, std::optional<std::string> color,
               std::optional<InputPlan> input, std::optional<std::string> trigger, bool hidden,
               std::vector<std::string> order, std::optional<std::string> interactive,
               std::optional<std::string> kind, bool demo, std::optional<bool> expanded,
               JSONMap extra);

    // Every field at its default.
    static const BubbleMeta& empty();

    // The eleven keys the record owns, "refs" (retired) last.
    static const std::vector<std::string_view>& recognizedKeys();
    static bool isRecognizedKey(std::string_view key);

    // Reads the record from a JSON object. Throws base::JsonError when the value is no
    // object, a recognised member has the wrong type, or "input" has no string "what".
    // The rvalue form moves the unknown members into `extra` without copying them.
    static BubbleMeta decode(const base::JsonNode& node);
    static BubbleMeta decode(base::JsonNode&& node);
    // Parses `meta.json` text (with depth and size limits); throws base::JsonError.
    static BubbleMeta decode(std::string_view text);
    // A std::string or a literal is text too: without this, it would convert to a JSON
    // string node as readily as to a view, and the call would be ambiguous.
    template <std::convertible_to<std::string_view> Text>
    static BubbleMeta decode(const Text& text) {
        return decode(std::string_view(text));
    }

    // The record as a JSON object ("input" always, null without a plan; "hidden",
    // "order" and "demo" always; the other fields when present; then `extra` without
    // the recognised keys).
    base::JsonNode encode() const;
    // Writes the same object at the writer's current position, without building it.
    void encode(base::JsonWriter& writer) const;
    // The file's text: pretty-printed, keys sorted, "/" escaped, one line feed at the end.
    std::string encoded() const;

    // Replaces the file at `url` atomically with `encoded()` without its final line feed,
    // through `environment`; the staging file is synced before it is renamed over the
    // target. LibraryError::unwritable with the file and the cause on any failure; the old
    // file is then left as it was.
    void write(const storage::StorageEnvironment& environment,
               const std::filesystem::path& url) const;

    // "directRun" in `extra` when it is a JSON Boolean; setting none removes it.
    std::optional<bool> directRun() const;
    void setDirectRun(std::optional<bool> value);
    // "browser" in `extra` when it is a JSON Boolean, else true when it requires a login.
    std::optional<bool> browser() const;
    // "browser" is the JSON string "login".
    bool browserRequiresLogin() const;
    // "builtin" is the JSON string "history": the library's history Bubble.
    bool isHistory() const;

    friend bool operator==(const BubbleMeta& a, const BubbleMeta& b);
    std::size_t hash() const;

private:
    // The body of both node forms. `Node` is never deduced, so only they reach it (by
    // naming it); every other call resolves to them.
    template <class Node>
    static BubbleMeta decode(std::type_identity_t<Node>&& node);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::BubbleMeta> {
    std::size_t operator()(const velto::core::BubbleMeta& meta) const { return meta.hash(); }
};
template <>
struct std::hash<velto::core::InputPlan> {
    std::size_t operator()(const velto::core::InputPlan& plan) const { return plan.hash(); }
};
