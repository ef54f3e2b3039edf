#include "VeltoCore/Journal/Plan/TreeManifest.hpp"

#include <fmt/format.h>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void TreeManifest::validate() const {
    JournalTreeManifest::validateShape(entries);
    for (const Entry& entry : entries) {
        if (entry.size < 0) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest entry \"{}\" has a negative size", entry.path));
        }
        if (!entry.sha256 && entry.size != 0) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest entry \"{}\" is malformed", entry.path));
        }
    }
}

std::string TreeManifest::markerData() const {
    return PlanJson::encode(*this);
}

void TreeManifest::encode(base::JsonWriter& writer) const {
    JournalTreeManifest::encode(writer, entries);
}

TreeManifest TreeManifest::decode(const PlanJsonValue& value) {
    return TreeManifest{JournalTreeManifest::decodeEntries(value)};
}

}  // namespace velto::core

std::size_t std::hash<velto::core::TreeManifest>::operator()(
    const velto::core::TreeManifest& manifest) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, manifest.entries);
    return seed;
}
