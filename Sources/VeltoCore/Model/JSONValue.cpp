#include "VeltoCore/Model/JSONValue.hpp"

#include <functional>
#include <string_view>

namespace velto::core {

namespace {

using base::JsonKind;
using base::JsonMember;
using base::JsonNode;
using base::JsonObject;

// Above this many members a hash lookup beats scanning the other object.
constexpr std::size_t kScanLimit = 12;

// A hash of a number's value that does not depend on how it was written: the
// significant digits without leading or trailing zeros, the sign and the decimal
// exponent of the last digit. Exponents too large to compute exactly only contribute
// their sign; equal values still hash alike because their exponents agree.
std::size_t hashNumberText(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    std::string digits;
    __int128 exponent = 0;
    bool seenPoint = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        char c = text[i];
        if (c == '.') {
            seenPoint = true;
            continue;
        }
        if (digits.empty() && c == '0') {
            if (seenPoint) --exponent;
            continue;
        }
        digits.push_back(c);
        if (seenPoint) --exponent;
    }
    if (digits.empty()) return 0x5bd1e995;  // zero, whatever its sign or exponent
    bool hugeExponent = false;
    if (i < text.size()) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negativeExponent = text[i] == '-';
            ++i;
        }
        __int128 written = 0;
        for (; i < text.size(); ++i) {
            if (written > static_cast<__int128>(1e33)) {
                hugeExponent = true;
                break;
            }
            written = written * 10 + (text[i] - '0');
        }
        if (hugeExponent) {
            exponent = negativeExponent ? -1 : 1;
        } else {
            exponent += negativeExponent ? -written : written;
        }
    }
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    constexpr __int128 kExactLimit = static_cast<__int128>(1e32);
    if (!hugeExponent && (exponent > kExactLimit || exponent < -kExactLimit)) {
        hugeExponent = true;
        exponent = exponent > 0 ? 1 : -1;
    }
    std::size_t seed = std::hash<std::string_view>{}(digits);
    seed = hashCombine(seed, negative ? 1 : 2);
    seed = hashCombine(seed, hugeExponent ? 3 : 4);
    seed = hashCombine(seed, std::hash<long long>{}(static_cast<long long>(exponent)));
    return seed;
}

bool hasNonAsciiKey(const JsonObject& object) {
    for (const JsonMember& member : object) {
        if (!base::isAscii(member.key)) return true;
    }
    return false;
}

}  // namespace

JSONValue::JSONValue(base::JsonNode node) : node_(std::move(node)) {
    canonicalizeKeys(node_);
}

JSONValue JSONValue::array(std::vector<JSONValue> elements) {
    JsonNode::Array nodes;
    nodes.reserve(elements.size());
    for (JSONValue& element : elements)
        nodes.push_back(std::move(element.node_));
    JSONValue result;
    result.node_ = JsonNode(std::move(nodes));
    return result;
}

JSONValue JSONValue::object(std::vector<std::pair<std::string, JSONValue>> members) {
    std::vector<JsonMember> nodes;
    nodes.reserve(members.size());
    for (auto& [key, value] : members) {
        nodes.push_back(JsonMember{std::move(key), std::move(value.node_)});
    }
    JSONValue result;
    result.node_ = JsonNode(JsonObject::fromMembers(std::move(nodes)));
    canonicalizeKeys(result.node_);
    return result;
}

JSONValue JSONValue::decode(std::string_view text, const base::JsonReadOptions& options) {
    return JSONValue(base::JsonReader::parse(text, options));
}

void JSONValue::canonicalizeKeys(base::JsonNode& node) {
    if (JsonNode::Array* array = node.ifArray()) {
        for (JsonNode& element : *array)
            canonicalizeKeys(element);
        return;
    }
    JsonObject* object = node.ifObject();
    if (object == nullptr) return;
    for (std::size_t i = 0; i < object->size(); ++i)
        canonicalizeKeys(object->valueAt(i));
    if (!hasNonAsciiKey(*object)) return;
    // Byte-distinct keys that are canonically equal: the later value wins, in the place
    // where the key first appeared, like repeated keys in the reader.
    std::unordered_map<std::string_view, std::size_t, base::CanonicalHash, base::CanonicalEqual>
        seen;
    bool collision = false;
    for (std::size_t i = 0; i < object->size(); ++i) {
        if (!seen.emplace(object->members()[i].key, i).second) {
            collision = true;
            break;
        }
    }
    if (!collision) return;
    std::vector<JsonMember> merged;
    std::unordered_map<std::string, std::size_t, base::CanonicalHash, base::CanonicalEqual> slots;
    for (std::size_t i = 0; i < object->size(); ++i) {
        JsonMember member{object->members()[i].key, std::move(object->valueAt(i))};
        auto [it, inserted] = slots.emplace(member.key, merged.size());
        if (inserted) {
            merged.push_back(std::move(member));
        } else {
            merged[it->second].value = std::move(member.value);
        }
    }
    *object = JsonObject::fromMembers(std::move(merged));
}

bool JSONValue::equalNodes(const base::JsonNode& a, const base::JsonNode& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JsonKind::null:
            return true;
        case JsonKind::boolean:
            return *a.ifBoolean() == *b.ifBoolean();
        case JsonKind::number:
            return *a.ifNumber() == *b.ifNumber();
        case JsonKind::string:
            return base::canonicallyEqual(*a.ifString(), *b.ifString());
        case JsonKind::array: {
            const JsonNode::Array& x = *a.ifArray();
            const JsonNode::Array& y = *b.ifArray();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equalNodes(x[i], y[i])) return false;
            }
            return true;
        }
        case JsonKind::object: {
            const JsonObject& x = *a.ifObject();
            const JsonObject& y = *b.ifObject();
            if (x.size() != y.size()) return false;
            if (y.size() <= kScanLimit) {
                for (const JsonMember& member : x) {
                    const JsonNode* other = nullptr;
                    for (const JsonMember& candidate : y) {
                        if (base::canonicallyEqual(member.key, candidate.key)) {
                            other = &candidate.value;
                            break;
                        }
                    }
                    if (other == nullptr || !equalNodes(member.value, *other)) return false;
                }
                return true;
            }
            std::unordered_map<std::string_view, const JsonNode*, base::CanonicalHash,
                               base::CanonicalEqual>
                index;
            index.reserve(y.size());
            for (const JsonMember& member : y)
                index.emplace(member.key, &member.value);
            for (const JsonMember& member : x) {
                auto it = index.find(member.key);
                if (it == index.end() || !equalNodes(member.value, *it->second)) return false;
            }
            return true;
        }
    }
    return false;
}

std::size_t JSONValue::hashNode(const base::JsonNode& node) {
    std::size_t seed = static_cast<std::size_t>(node.kind()) + 1;
    switch (node.kind()) {
        case JsonKind::null:
            return seed;
        case JsonKind::boolean:
            return hashCombine(seed, *node.ifBoolean() ? 1 : 0);
        case JsonKind::number:
            return hashCombine(seed, hashNumberText(node.ifNumber()->text()));
        case JsonKind::string:
            return hashCombine(seed, base::canonicalHash(*node.ifString()));
        case JsonKind::array:
            for (const JsonNode& element : *node.ifArray()) {
                seed = hashCombine(seed, hashNode(element));
            }
            return seed;
        case JsonKind::object: {
            // Order-independent: a sum of per-member hashes.
            std::size_t sum = 0;
            for (const JsonMember& member : *node.ifObject()) {
                sum += hashCombine(base::canonicalHash(member.key), hashNode(member.value));
            }
            return hashCombine(seed, sum);
        }
    }
    return seed;
}

bool isOneOfKeys(std::string_view key, std::span<const std::string_view> keys) {
    if (!base::isAscii(key)) {
        const std::string normalized = base::normalizeNFC(key);
        return base::isAscii(normalized) && isOneOfKeys(normalized, keys);
    }
    for (std::string_view known : keys) {
        if (known == key) return true;
    }
    return false;
}

bool equalJSONMaps(const JSONMap& a, const JSONMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end() || !(it->second == value)) return false;
    }
    return true;
}

std::size_t hashJSONMap(const JSONMap& map) {
    std::size_t sum = 0;
    for (const auto& [key, value] : map) {
        sum += hashCombine(base::canonicalHash(key), value.hash());
    }
    return hashCombine(map.size(), sum);
}

}  // namespace velto::core
