#pragma once

// The JSON form of the records the library editor writes into a Bubble: pretty-printed,
// keys sorted, one line feed at the end. Still to come: the editor's direct file
// operations (tree copy, same-item test, write check, name check, atomic write, clean-up).

#include <cstdint>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"

namespace velto::core {

struct EditorFiles {
    static std::vector<std::uint8_t> json(const BubbleMeta& meta);
    static std::vector<std::uint8_t> json(const BubbleOrigin& origin);
    // Any JSON value in the same form ("/" written as "\/").
    static std::vector<std::uint8_t> json(const base::JsonNode& value);
};

}  // namespace velto::core
