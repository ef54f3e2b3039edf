#include "VeltoCore/Journal/Plan/StepIdentity.hpp"

#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void StepIdentity::encode(base::JsonWriter& writer) const {
    JournalIdentity::encode(writer, marker, generation, tree ? &tree->entries : nullptr, sha256);
}

StepIdentity StepIdentity::decode(const PlanJsonValue& value) {
    JournalIdentity read = JournalIdentity::decode(value);
    StepIdentity identity{read.marker, read.generation, std::nullopt, std::move(read.sha256)};
    if (read.tree) identity.tree = TreeManifest{std::move(read.tree->entries)};
    return identity;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::StepIdentity>::operator()(
    const velto::core::StepIdentity& identity) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, identity.marker);
    velto::core::hashInto(seed, identity.generation);
    velto::core::hashInto(seed, identity.tree);
    velto::core::hashInto(seed, identity.sha256);
    return seed;
}
