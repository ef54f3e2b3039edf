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
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
    // The member's value unless it is missing or JSON null, which optional members treat alike.
    const JsonNode* findPresent(std::string_view key) const;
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
    JsonNode() noexcept : kind_(JsonKind::null) {}
    JsonNode(std::nullptr_t) noexcept : kind_(JsonKind::null) {}
    template <std::same_as<bool> B>
    JsonNode(B value) noexcept : boolean_(value), kind_(JsonKind::boolean) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) JsonNode(I value) : JsonNode(makeNumber(value)) {}
    JsonNode(JsonNumber number) noexcept : number_(std::move(number)), kind_(JsonKind::number) {}
    explicit JsonNode(detail::CheckedNumberText number)
        : number_(number), kind_(JsonKind::number) {}
    JsonNode(const Decimal& number) : number_(number), kind_(JsonKind::number) {}
    JsonNode(std::string text) noexcept : string_(std::move(text)), kind_(JsonKind::string) {}
    JsonNode(std::string_view text) : string_(text), kind_(JsonKind::string) {}
    JsonNode(const char* text) : string_(text), kind_(JsonKind::string) {}
    JsonNode(Array elements) noexcept : array_(std::move(elements)), kind_(JsonKind::array) {}
    JsonNode(JsonObject object) noexcept;

    JsonNode(const JsonNode& other);
    JsonNode(JsonNode&& other) noexcept;
    JsonNode& operator=(const JsonNode& other);
    JsonNode& operator=(JsonNode&& other) noexcept;
    ~JsonNode();

    JsonKind kind() const { return kind_; }
    bool isNull() const { return kind_ == JsonKind::null; }
    bool isBoolean() const { return kind_ == JsonKind::boolean; }
    bool isNumber() const { return kind_ == JsonKind::number; }
    bool isString() const { return kind_ == JsonKind::string; }
    bool isArray() const { return kind_ == JsonKind::array; }
    bool isObject() const { return kind_ == JsonKind::object; }

    // The payload when the node is of that kind, else null.
    const bool* ifBoolean() const { return isBoolean() ? &boolean_ : nullptr; }
    const JsonNumber* ifNumber() const { return isNumber() ? &number_ : nullptr; }
    const std::string* ifString() const { return isString() ? &string_ : nullptr; }
    const Array* ifArray() const { return isArray() ? &array_ : nullptr; }
    const JsonObject* ifObject() const;
    std::string* ifString() { return isString() ? &string_ : nullptr; }
    Array* ifArray() { return isArray() ? &array_ : nullptr; }
    JsonObject* ifObject();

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
    // The same, but null for a member that is JSON null too.
    const JsonNode* findPresent(std::string_view key) const;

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
    friend struct detail::JsonTreeAccess;

    // Constructs this node's payload from `other`'s, this node holding none.
    void moveFrom(JsonNode& other) noexcept;
    void copyFrom(const JsonNode& other);
    void destroy() noexcept;
    // Out of line: containers recurse, scalars are destroyed where the node is.
    void destroyContainer() noexcept;

    // A tagged union rather than std::variant: trees hold many nodes, and the switch
    // below inlines where variant's visitation would call through a table for every
    // node that is moved or destroyed.
    union {
        bool boolean_;
        JsonNumber number_;
        std::string string_;
        Array array_;
        JsonObject object_;
    };
    JsonKind kind_;
};

struct JsonMember {
    std::string key;
    JsonNode value;

    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonNode::JsonNode(JsonObject object) noexcept
    : object_(std::move(object)), kind_(JsonKind::object) {}

inline void JsonNode::moveFrom(JsonNode& other) noexcept {
    switch (other.kind_) {
        case JsonKind::boolean:
            boolean_ = other.boolean_;
            break;
        case JsonKind::number:
            ::new (static_cast<void*>(&number_)) JsonNumber(std::move(other.number_));
            break;
        case JsonKind::string:
            ::new (static_cast<void*>(&string_)) std::string(std::move(other.string_));
            break;
        case JsonKind::array:
            ::new (static_cast<void*>(&array_)) Array(std::move(other.array_));
            break;
        case JsonKind::object:
            ::new (static_cast<void*>(&object_)) JsonObject(std::move(other.object_));
            break;
        case JsonKind::null:
            break;
    }
    kind_ = other.kind_;
}

inline void JsonNode::destroy() noexcept {
    switch (kind_) {
        case JsonKind::number:
            number_.~JsonNumber();
            break;
        case JsonKind::string:
            string_.~basic_string();
            break;
        case JsonKind::array:
        case JsonKind::object:
            destroyContainer();
            break;
        case JsonKind::boolean:
        case JsonKind::null:
            break;
    }
}

inline JsonNode::JsonNode(JsonNode&& other) noexcept {
    moveFrom(other);
}

inline JsonNode::JsonNode(const JsonNode& other) {
    copyFrom(other);
}

inline JsonNode::~JsonNode() {
    destroy();
}

inline JsonNode& JsonNode::operator=(JsonNode&& other) noexcept {
    if (this == &other) return *this;
    if (kind_ == other.kind_) {
        switch (kind_) {
            case JsonKind::boolean:
                boolean_ = other.boolean_;
                break;
            case JsonKind::number:
                number_ = std::move(other.number_);
                break;
            case JsonKind::string:
                string_ = std::move(other.string_);
                break;
            case JsonKind::array:
                array_ = std::move(other.array_);
                break;
            case JsonKind::object:
                object_ = std::move(other.object_);
                break;
            case JsonKind::null:
                break;
        }
        return *this;
    }
    // `other` may live inside this node's payload: take it out before that is destroyed.
    JsonNode taken(std::move(other));
    destroy();
    moveFrom(taken);
    return *this;
}

inline JsonNode& JsonNode::operator=(const JsonNode& other) {
    if (this != &other) *this = JsonNode(other);
    return *this;
}

inline const JsonObject* JsonNode::ifObject() const {
    return isObject() ? &object_ : nullptr;
}

inline JsonObject* JsonNode::ifObject() {
    return isObject() ? &object_ : nullptr;
}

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

inline const JsonNode* JsonObject::findPresent(std::string_view key) const {
    const JsonNode* node = find(key);
    return node == nullptr || node->isNull() ? nullptr : node;
}

inline const JsonNode* JsonNode::find(std::string_view key) const {
    const JsonObject* object = ifObject();
    return object ? object->find(key) : nullptr;
}

inline const JsonNode* JsonNode::findPresent(std::string_view key) const {
    const JsonObject* object = ifObject();
    return object ? object->findPresent(key) : nullptr;
}

}  // namespace velto::base
