#pragma once

// The journal's way into the path-reference machinery: the library's index and the folder of
// its fix-up tickets. Still to come: the upkeep passes, file events, path variables, health
// findings and the fix-up worker's operations on tickets.

#include <filesystem>
#include <utility>

#include "VeltoCore/References/PathReferenceIndex.hpp"

namespace velto::core {

class ReferenceMaintenance {
public:
    ReferenceMaintenance(PathReferenceIndex& references, std::filesystem::path fixups)
        : references_(references), fixups_(std::move(fixups)) {}

    PathReferenceIndex& references() const { return references_; }
    // The folder of the fix-up tickets.
    const std::filesystem::path& fixups() const { return fixups_; }

    // Turns the alias rewrites the index collected into pending fix-up work.
    void queueAliasWrites();

private:
    PathReferenceIndex& references_;
    std::filesystem::path fixups_;
};

}  // namespace velto::core
