#pragma once

// A JSON value as read: a tree of plain values, cheap to move and to walk.
//
// - Numbers keep their exact text (`JsonNumber`); they never pass through a double.
// - Objects keep their members in the order read, with unique keys, in a vector of
//   (key, value) pairs; lookup is a linear scan, which is the fastest choice for the
//   small records JSON files hold. Code that fills a large object should collect the
//   members and use `JsonObject::fromMembers`, which checks uniqueness in O(n log n).
// - Strings are UTF-8 `std::string`s (short ones need no allocation).
//
// Equality: same kind and equal payloads; numbers by exact value, strings byte for byte,
// arrays in order, objects by key set and values whatever their member order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonNumber.hpp"

namespace velto::base {

// In the order of the system's generic JSON value.
enum class JsonKind : std::uint8_t { boolean, number, string, array, object, null };

const char* toString(JsonKind kind);

// What a reader does with an object that names a key twice.
enum class DuplicateKeys : std::uint8_t {
    lastWins,   // the member stays where the key first appeared, with the last value
    firstWins,  // the first value is kept, later ones are dropped
    reject,     // the read fails with JsonError::Kind::duplicateKey
};

class JsonNode;
struct JsonMember;

namespace detail {
struct JsonTreeAccess;
}

class JsonObject {
public:
    JsonObject() = default;
    // Builds an object from members in order, resolving repeated keys by `policy`.
    static JsonObject fromMembers(std::vector<JsonMember> members,
                                  DuplicateKeys policy = DuplicateKeys::lastWins);

    std::size_t size() const;
    bool empty() const;
    std::span<const JsonMember> members() const;
    const JsonMember* begin() const;
    const JsonMember* end() const;

    const JsonNode* find(std::string_view key) const;
    JsonNode* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The value under `key`, replaced in place, or appended when the key is new.
    JsonNode& set(std::string key, JsonNode value);
    // Removes the member; the others keep their order.
    bool erase(std::string_view key);
    // Mutable access to the value of the i-th member (keys stay fixed: they must stay unique).
    JsonNode& valueAt(std::size_t index);
    void reserve(std::size_t count);

    friend bool operator==(const JsonObject& a, const JsonObject& b);

private:
    friend struct detail::JsonTreeAccess;
    std::vector<JsonMember> members_;
};

class JsonNode {
public:
    using Array = std::vector<JsonNode>;
    using Object = JsonObject;

    // null
    JsonNode() noexcept : storage_(std::monostate{}) {}
    JsonNode(std::nullptr_t) noexcept : storage_(std::monostate{}) {}
    template <std::same_as<bool> B>
    JsonNode(B value) noexcept : storage_(std::in_place_index<0>, value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) JsonNode(I value)
        : storage_(std::in_place_index<1>, makeNumber(value)) {}
    JsonNode(JsonNumber number) : storage_(std::in_place_index<1>, std::move(number)) {}
    explicit JsonNode(detail::CheckedNumberText number)
        : storage_(std::in_place_index<1>, number) {}
    JsonNode(const Decimal& number) : storage_(std::in_place_index<1>, JsonNumber(number)) {}
    JsonNode(std::string text) : storage_(std::in_place_index<2>, std::move(text)) {}
    JsonNode(std::string_view text) : storage_(std::in_place_index<2>, text) {}
    JsonNode(const char* text) : storage_(std::in_place_index<2>, text) {}
    JsonNode(Array elements) : storage_(std::in_place_index<3>, std::move(elements)) {}
    JsonNode(JsonObject object) : storage_(std::in_place_index<4>, std::move(object)) {}

    JsonKind kind() const { return static_cast<JsonKind>(storage_.index()); }
    bool isNull() const { return kind() == JsonKind::null; }
    bool isBoolean() const { return kind() == JsonKind::boolean; }
    bool isNumber() const { return kind() == JsonKind::number; }
    bool isString() const { return kind() == JsonKind::string; }
    bool isArray() const { return kind() == JsonKind::array; }
    bool isObject() const { return kind() == JsonKind::object; }

    // The payload when the node is of that kind, else null.
    const bool* ifBoolean() const { return std::get_if<0>(&storage_); }
    const JsonNumber* ifNumber() const { return std::get_if<1>(&storage_); }
    const std::string* ifString() const { return std::get_if<2>(&storage_); }
    const Array* ifArray() const { return std::get_if<3>(&storage_); }
    const JsonObject* ifObject() const { return std::get_if<4>(&storage_); }
    std::string* ifString() { return std::get_if<2>(&storage_); }
    Array* ifArray() { return std::get_if<3>(&storage_); }
    JsonObject* ifObject() { return std::get_if<4>(&storage_); }

    // The payload; JsonError::Kind::typeMismatch when the node is of another kind.
    bool asBoolean() const;
    const JsonNumber& asNumber() const;
    const std::string& asString() const;
    const Array& asArray() const;
    const JsonObject& asObject() const;
    Array& asArray();
    JsonObject& asObject();

    // The member `key` of an object; null when this is no object or has no such member.
    const JsonNode* find(std::string_view key) const;

    friend bool operator==(const JsonNode& a, const JsonNode& b);

private:
    template <std::integral I>
    static JsonNumber makeNumber(I value) {
        if constexpr (std::is_signed_v<I>) {
            return JsonNumber(static_cast<std::int64_t>(value));
        } else {
            return JsonNumber(static_cast<std::uint64_t>(value));
        }
    }

    [[noreturn]] void mismatch(JsonKind wanted) const;

    std::variant<bool, JsonNumber, std::string, Array, JsonObject, std::monostate> storage_;
};

struct JsonMember {
    std::string key;
    JsonNode value;

    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline std::size_t JsonObject::size() const {
    return members_.size();
}
inline bool JsonObject::empty() const {
    return members_.empty();
}
inline std::span<const JsonMember> JsonObject::members() const {
    return members_;
}
inline const JsonMember* JsonObject::begin() const {
    return members_.data();
}
inline const JsonMember* JsonObject::end() const {
    return members_.data() + members_.size();
}
inline JsonNode& JsonObject::valueAt(std::size_t index) {
    return members_.at(index).value;
}
inline void JsonObject::reserve(std::size_t count) {
    members_.reserve(count);
}

inline const JsonNode* JsonObject::find(std::string_view key) const {
    for (const JsonMember& member : members_) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

inline JsonNode* JsonObject::find(std::string_view key) {
    for (JsonMember& member : members_) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

inline const JsonNode* JsonNode::find(std::string_view key) const {
    const JsonObject* object = ifObject();
    return object ? object->find(key) : nullptr;
}

}  // namespace velto::base
