#include "VeltoBase/Json/JsonNode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "VeltoBase/Json/JsonTreeAccess.hpp"

namespace velto::base {

const char* toString(JsonKind kind) {
    switch (kind) {
        case JsonKind::boolean:
            return "boolean";
        case JsonKind::number:
            return "number";
        case JsonKind::string:
            return "string";
        case JsonKind::array:
            return "array";
        case JsonKind::object:
            return "object";
        case JsonKind::null:
            return "null";
    }
    return "unknown";
}

// ---- JsonObject ----

JsonObject JsonObject::fromMembers(std::vector<JsonMember> members, DuplicateKeys policy) {
    JsonObject object;
    object.members_ = std::move(members);
    detail::JsonTreeAccess::resolveDuplicates(object.members_, 0, policy);
    return object;
}

JsonNode& JsonObject::set(std::string key, JsonNode value) {
    if (JsonNode* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    members_.push_back(JsonMember{std::move(key), std::move(value)});
    return members_.back().value;
}

bool JsonObject::erase(std::string_view key) {
    const auto it = std::find_if(members_.begin(), members_.end(),
                                 [&](const JsonMember& member) { return member.key == key; });
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
    const std::size_t n = a.members_.size();
    if (n != b.members_.size()) return false;
    constexpr std::size_t kLinearLimit = 16;
    if (n <= kLinearLimit) {
        for (const JsonMember& member : a.members_) {
            const JsonNode* other = b.find(member.key);
            if (!other || !(*other == member.value)) return false;
        }
        return true;
    }
    // Keys are unique, so the two sorted member lists must match pairwise.
    auto sorted = [](const std::vector<JsonMember>& members) {
        std::vector<const JsonMember*> order;
        order.reserve(members.size());
        for (const JsonMember& member : members)
            order.push_back(&member);
        std::sort(order.begin(), order.end(),
                  [](const JsonMember* x, const JsonMember* y) { return x->key < y->key; });
        return order;
    };
    const auto left = sorted(a.members_);
    const auto right = sorted(b.members_);
    for (std::size_t i = 0; i < n; ++i) {
        if (left[i]->key != right[i]->key || !(left[i]->value == right[i]->value)) return false;
    }
    return true;
}

// ---- JsonNode ----

void JsonNode::mismatch(JsonKind wanted) const {
    throw JsonError(JsonError::Kind::typeMismatch,
                    fmt::format("expected {}, found {}", toString(wanted), toString(kind())));
}

bool JsonNode::asBoolean() const {
    if (const bool* value = ifBoolean()) return *value;
    mismatch(JsonKind::boolean);
}

const JsonNumber& JsonNode::asNumber() const {
    if (const JsonNumber* value = ifNumber()) return *value;
    mismatch(JsonKind::number);
}

const std::string& JsonNode::asString() const {
    if (const std::string* value = ifString()) return *value;
    mismatch(JsonKind::string);
}

const JsonNode::Array& JsonNode::asArray() const {
    if (const Array* value = ifArray()) return *value;
    mismatch(JsonKind::array);
}

const JsonObject& JsonNode::asObject() const {
    if (const JsonObject* value = ifObject()) return *value;
    mismatch(JsonKind::object);
}

JsonNode::Array& JsonNode::asArray() {
    if (Array* value = ifArray()) return *value;
    mismatch(JsonKind::array);
}

JsonObject& JsonNode::asObject() {
    if (JsonObject* value = ifObject()) return *value;
    mismatch(JsonKind::object);
}

void JsonNode::destroyContainer() noexcept {
    if (kind_ == JsonKind::array) {
        array_.~Array();
    } else {
        object_.~JsonObject();
    }
}

void JsonNode::copyFrom(const JsonNode& other) {
    switch (other.kind_) {
        case JsonKind::boolean:
            boolean_ = other.boolean_;
            break;
        case JsonKind::number:
            ::new (static_cast<void*>(&number_)) JsonNumber(other.number_);
            break;
        case JsonKind::string:
            ::new (static_cast<void*>(&string_)) std::string(other.string_);
            break;
        case JsonKind::array:
            ::new (static_cast<void*>(&array_)) Array(other.array_);
            break;
        case JsonKind::object:
            ::new (static_cast<void*>(&object_)) JsonObject(other.object_);
            break;
        case JsonKind::null:
            break;
    }
    kind_ = other.kind_;
}

bool operator==(const JsonNode& a, const JsonNode& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case JsonKind::boolean:
            return a.boolean_ == b.boolean_;
        case JsonKind::number:
            return a.number_ == b.number_;
        case JsonKind::string:
            return a.string_ == b.string_;
        case JsonKind::array:
            return a.array_ == b.array_;
        case JsonKind::object:
            return a.object_ == b.object_;
        case JsonKind::null:
            return true;
    }
    return false;
}

}  // namespace velto::base

namespace velto::base::detail {

void JsonTreeAccess::resolveDuplicates(std::vector<JsonMember>& members, std::size_t from,
                                       DuplicateKeys policy) {
    const std::size_t count = members.size() - from;
    std::vector<char> removed;
    forEachRepeatedKey(
        count, [&](std::size_t i) -> std::string_view { return members[from + i].key; },
        [&](std::size_t first, std::size_t later) {
            if (policy == DuplicateKeys::reject) {
                throw JsonError(
                    JsonError::Kind::duplicateKey,
                    fmt::format("key \"{}\" appears more than once", members[from + first].key));
            }
            if (removed.empty()) removed.assign(count, 0);
            if (policy == DuplicateKeys::lastWins) {
                members[from + first].value = std::move(members[from + later].value);
            }
            removed[later] = 1;
        });
    if (removed.empty()) return;
    std::size_t out = from;
    for (std::size_t i = 0; i < count; ++i) {
        if (removed[i]) continue;
        if (out != from + i) members[out] = std::move(members[from + i]);
        ++out;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}

}  // namespace velto::base::detail
