#pragma once

// The system's generic JSON value: any JSON value, read and written back without losing
// its structure, for the members that records do not model themselves.
//
// A thin value over `base::JsonNode`, so a document read once is never copied into a
// second tree. What it adds is the value semantics records rely on:
// - numbers keep their exact text and compare by numeric value (1 == 1.0 == 1e0); a
//   number of any size or precision survives a read-modify-write unchanged;
// - strings compare under Unicode canonical equivalence, and so do object keys: two keys
//   that are canonically equal are one key (the later value wins, in the place of the
//   first, as the reader does for repeated keys);
// - objects compare by key set and values, whatever their member order;
// - hashing is consistent with that equality.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Decimal.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

class JSONValue {
public:
    using Kind = base::JsonKind;

    // null
    JSONValue() = default;
    // Takes the node over (no copy); canonically equal keys of its objects are merged.
    explicit JSONValue(base::JsonNode node);

    static JSONValue boolean(bool value) { return JSONValue(base::JsonNode(value)); }
    static JSONValue number(const base::Decimal& value) { return JSONValue(base::JsonNode(value)); }
    static JSONValue number(base::JsonNumber value) {
        return JSONValue(base::JsonNode(std::move(value)));
    }
    static JSONValue string(std::string value) {
        return JSONValue(base::JsonNode(std::move(value)));
    }
    static JSONValue array(std::vector<JSONValue> elements);
    static JSONValue object(std::vector<std::pair<std::string, JSONValue>> members);
    static JSONValue null() { return JSONValue(); }

    // One JSON document; throws base::JsonError (damaged text, past the depth or size limit).
    static JSONValue decode(std::string_view text, const base::JsonReadOptions& options = {});

    Kind kind() const { return node_.kind(); }
    const base::JsonNode& node() const { return node_; }
    // Gives the node up (the value is null afterwards).
    base::JsonNode release() && { return std::move(node_); }

    // Writes the value at the writer's current position.
    void encode(base::JsonWriter& writer) const { writer.node(node_); }
    std::string text(const base::JsonWriteOptions& options = {}) const {
        return base::JsonWriter::write(node_, options);
    }

    friend bool operator==(const JSONValue& a, const JSONValue& b) {
        return equalNodes(a.node_, b.node_);
    }
    std::size_t hash() const { return hashNode(node_); }

    // The same semantics on plain nodes.
    static bool equalNodes(const base::JsonNode& a, const base::JsonNode& b);
    static std::size_t hashNode(const base::JsonNode& node);
    // Merges canonically equal keys in every object of the tree, in place.
    static void canonicalizeKeys(base::JsonNode& node);

private:
    base::JsonNode node_;
};

// A map from key to value whose keys compare and hash under canonical equivalence.
using JSONMap =
    std::unordered_map<std::string, JSONValue, base::CanonicalHash, base::CanonicalEqual>;

// Map equality by key set (canonically) and values; hashing independent of order.
bool equalJSONMaps(const JSONMap& a, const JSONMap& b);
// Whether `key` is canonically equal to one of `keys`, which are all ASCII: a key beyond
// ASCII can still be equal to one (U+212A KELVIN SIGN is "K"), so it is compared composed.
bool isOneOfKeys(std::string_view key, std::span<const std::string_view> keys);
std::size_t hashJSONMap(const JSONMap& map);

// Hash mixing shared by the model's value types.
inline std::size_t hashCombine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace velto::core

template <>
struct std::hash<velto::core::JSONValue> {
    std::size_t operator()(const velto::core::JSONValue& value) const { return value.hash(); }
};
