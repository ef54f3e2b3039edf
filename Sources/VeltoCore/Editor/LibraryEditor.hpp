#pragma once

// Still to come: the library editor's operations (create, rename, move, merge, delete and
// the rest). Only the merge check that the organise suggestions ask exists so far.

#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

struct LibraryEditor {
    // Why these Bubbles cannot be merged, or nothing when they can: fewer than two distinct
    // Bubbles (by id) cannot.
    static std::optional<std::string> mergeUnavailableReason(const std::vector<Bubble>& bubbles);
};

}  // namespace velto::core
