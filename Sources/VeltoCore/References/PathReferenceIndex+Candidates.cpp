#include <algorithm>

// Apart from the library tree: its headers and the ticket's declare clashing hash helpers.
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"

namespace velto::core {

std::vector<std::string> PathReferenceIndex::candidates(const PathFixupTicket& ticket) const {
    std::set<std::string> uuids;
    for (const PathFixupTicket::Pair& pair : ticket.pairs)
        uuids.insert(pair.uuid);
    std::set<std::string> result;
    for (const std::string& uuid : uuids) {
        auto set = reverse_.find(uuid);
        if (set != reverse_.end()) result.insert(set->second.begin(), set->second.end());
    }
    for (const auto& [path, file] : snapshot_.files) {
        if (!file.unresolved.empty()) {
            result.insert(path);
        } else if (uuids.contains(file.owner) &&
                   std::ranges::any_of(file.references, [](const PathReference& reference) {
                       return reference.style == PathReference::Style::fileRelative;
                   })) {
            result.insert(path);
        }
    }
    return {result.begin(), result.end()};
}

}  // namespace velto::core
