#include "VeltoCore/Journal/JournalIdentity.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void JournalIdentity::encode(base::JsonWriter& writer) const {
    encode(writer, marker, generation, tree ? &tree->entries : nullptr, sha256);
}

void JournalIdentity::encode(base::JsonWriter& writer, const std::optional<base::Uuid>& marker,
                             const std::optional<Generation>& generation,
                             const std::vector<JournalTreeManifest::Entry>* tree,
                             const std::optional<std::string>& sha256) {
    // In key order, the order of the file: the writer then has nothing to reorder.
    writer.beginObject();
    if (generation) {
        writer.key("generation");
        encodeGeneration(writer, *generation);
    }
    if (marker) {
        writer.key("marker");
        PlanJson::writeUuid(writer, *marker);
    }
    if (sha256) {
        writer.key("sha256");
        writer.string(*sha256);
    }
    if (tree) {
        writer.key("tree");
        JournalTreeManifest::encode(writer, *tree);
    }
    writer.endObject();
}

JournalIdentity JournalIdentity::decode(const PlanJsonValue& value) {
    JournalIdentity identity;
    (void)value.object();
    if (auto marker = value.optional("marker")) identity.marker = marker->uuid();
    if (auto generation = value.optional("generation")) {
        identity.generation = decodeGeneration(*generation);
    }
    if (auto tree = value.optional("tree")) identity.tree = JournalTreeManifest::decode(*tree);
    if (auto sha256 = value.optional("sha256")) identity.sha256 = sha256->string();
    return identity;
}

void JournalIdentity::encodeGeneration(base::JsonWriter& writer, const Generation& generation) {
    writer.beginObject();
    writer.key("birthNanoseconds");
    writer.number(generation.birthNanoseconds);
    writer.key("birthSeconds");
    writer.number(generation.birthSeconds);
    writer.key("device");
    writer.number(generation.device);
    writer.key("inode");
    writer.number(generation.inode);
    writer.endObject();
}

JournalIdentity::Generation JournalIdentity::decodeGeneration(const PlanJsonValue& value) {
    Generation generation;
    generation.device = value.required("device").uint64();
    generation.inode = value.required("inode").uint64();
    generation.birthSeconds = value.required("birthSeconds").int64();
    generation.birthNanoseconds = value.required("birthNanoseconds").int64();
    return generation;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::JournalIdentity>::operator()(
    const velto::core::JournalIdentity& identity) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, identity.marker);
    velto::core::hashInto(seed, identity.generation);
    velto::core::hashInto(seed, identity.tree);
    velto::core::hashInto(seed, identity.sha256);
    return seed;
}
