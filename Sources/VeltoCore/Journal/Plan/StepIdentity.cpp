#include "VeltoCore/Journal/Plan/StepIdentity.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void StepIdentity::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (marker) {
        writer.key("marker");
        PlanJson::writeUuid(writer, *marker);
    }
    if (generation) {
        writer.key("generation");
        encodeGeneration(writer, *generation);
    }
    if (tree) {
        writer.key("tree");
        tree->encode(writer);
    }
    if (sha256) {
        writer.key("sha256");
        writer.string(*sha256);
    }
    writer.endObject();
}

StepIdentity StepIdentity::decode(const PlanJsonValue& value) {
    StepIdentity identity;
    (void)value.object();
    if (auto marker = value.optional("marker")) identity.marker = marker->uuid();
    if (auto generation = value.optional("generation")) {
        identity.generation = decodeGeneration(*generation);
    }
    if (auto tree = value.optional("tree")) identity.tree = TreeManifest::decode(*tree);
    if (auto sha256 = value.optional("sha256")) identity.sha256 = sha256->string();
    return identity;
}

void StepIdentity::encodeGeneration(base::JsonWriter& writer, const storage::FileIdentity& id) {
    writer.beginObject();
    writer.key("device");
    writer.number(id.device);
    writer.key("inode");
    writer.number(id.inode);
    writer.key("birthSeconds");
    writer.number(id.birthSeconds);
    writer.key("birthNanoseconds");
    writer.number(id.birthNanoseconds);
    writer.endObject();
}

storage::FileIdentity StepIdentity::decodeGeneration(const PlanJsonValue& value) {
    storage::FileIdentity id;
    id.device = value.required("device").uint64();
    id.inode = value.required("inode").uint64();
    id.birthSeconds = value.required("birthSeconds").int64();
    id.birthNanoseconds = value.required("birthNanoseconds").int64();
    return id;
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
