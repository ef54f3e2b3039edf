#pragma once

// The JSON form of the records the library editor writes into a Bubble: pretty-printed,
// keys sorted, one line feed at the end. Still to come: the editor's direct file
// operations (tree copy, same-item test, write check, name check, atomic write, clean-up).

#include <cstdint>
#include <vector>

#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"

namespace velto::core {

struct EditorFiles {
    static std::vector<std::uint8_t> json(const BubbleMeta& meta);
    static std::vector<std::uint8_t> json(const BubbleOrigin& origin);
};

}  // namespace velto::core
