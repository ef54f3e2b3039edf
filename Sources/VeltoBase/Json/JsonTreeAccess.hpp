#pragma once

// Internal to the JSON layer: building trees without a second uniqueness check, and the
// one rule for finding repeated keys.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"

namespace velto::base::detail {

inline bool sameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Calls repeated(first, later) for every entry i in [0, count) whose key already appeared,
// `first` being the key's first appearance; for each key the calls come in increasing
// order of `later`.
template <typename KeyAt, typename Repeated>
void forEachRepeatedKey(std::size_t count, KeyAt&& keyAt, Repeated&& repeated) {
    if (count < 2) return;
    constexpr std::size_t kQuadraticLimit = 16;
    if (count <= kQuadraticLimit) {
        for (std::size_t i = 1; i < count; ++i) {
            const std::string_view key = keyAt(i);
            for (std::size_t j = 0; j < i; ++j) {
                // The first match is the first appearance: later ones were matched to it.
                if (sameKey(keyAt(j), key)) {
                    repeated(j, i);
                    break;
                }
            }
        }
        return;
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keyAt(a) < keyAt(b); });
    std::size_t first = 0;
    for (std::size_t i = 1; i < count; ++i) {
        if (sameKey(keyAt(order[i]), keyAt(order[first]))) {
            repeated(order[first], order[i]);
        } else {
            first = i;
        }
    }
}

struct JsonTreeAccess {
    // Resolves repeated keys among members[from, end) by `policy`, in place, keeping the
    // order of first appearance. Throws JsonError (duplicateKey) for `reject`.
    static void resolveDuplicates(std::vector<JsonMember>& members, std::size_t from,
                                  DuplicateKeys policy);

    // Moves a node's value out. A container is left null: its buffer went with the move, so
    // the scratch slot it leaves behind costs nothing to destroy.
    static JsonNode take(JsonNode& node) noexcept {
        JsonNode taken(std::move(node));
        if (node.kind_ == JsonKind::array || node.kind_ == JsonKind::object) {
            node.kind_ = JsonKind::null;
        }
        return taken;
    }

    // Takes members whose keys are known to be unique.
    static JsonObject adopt(std::vector<JsonMember>&& members) {
        JsonObject object;
        object.members_ = std::move(members);
        return object;
    }
};

}  // namespace velto::base::detail
