#pragma once

// What a partial rescan of a library covers: the folders to read again, the Bubbles that
// went away or whose records changed, and whether the library's own settings changed.

#include <filesystem>
#include <set>
#include <unordered_set>

#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

struct LibraryRefreshRequest {
    std::set<std::filesystem::path> subtrees;
    std::unordered_set<BubbleID> removed;
    std::unordered_set<BubbleID> metadata;
    bool rootChanged = false;
    bool orphanRemoved = false;
};

}  // namespace velto::core
