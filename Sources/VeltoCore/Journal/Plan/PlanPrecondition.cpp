#include "VeltoCore/Journal/Plan/PlanPrecondition.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void PlanPrecondition::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (uuid) {
        writer.key("uuid");
        PlanJson::writeUuid(writer, *uuid);
    }
    writer.key("path");
    path.encode(writer);
    if (identity) {
        writer.key("identity");
        identity->encode(writer);
    }
    if (sha256) {
        writer.key("sha256");
        writer.string(*sha256);
    }
    writer.endObject();
}

PlanPrecondition PlanPrecondition::decode(const PlanJsonValue& value) {
    PlanPrecondition precondition;
    if (auto uuid = value.optional("uuid")) precondition.uuid = uuid->uuid();
    precondition.path = StoredPath::decode(value.required("path"));
    if (auto identity = value.optional("identity")) {
        precondition.identity = StepIdentity::decode(*identity);
    }
    if (auto sha256 = value.optional("sha256")) precondition.sha256 = sha256->string();
    return precondition;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::PlanPrecondition>::operator()(
    const velto::core::PlanPrecondition& precondition) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, precondition.uuid);
    velto::core::hashInto(seed, precondition.path);
    velto::core::hashInto(seed, precondition.identity);
    velto::core::hashInto(seed, precondition.sha256);
    return seed;
}
