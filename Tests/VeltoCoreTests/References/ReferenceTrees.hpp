#pragma once

// Builds an index from a tree of top-level Bubbles, for tests whose headers cannot hold the
// tree's (the journal's and the tree's declare clashing hash helpers).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"

namespace velto::core::referencetest {

// The full rescan with one top-level Bubble per (folder name, identity).
void reconcile(PathReferenceIndex& index, const std::filesystem::path& library,
               const std::vector<std::pair<std::string, base::Uuid>>& bubbles);

}  // namespace velto::core::referencetest
