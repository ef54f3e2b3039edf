#include "VeltoCore/Journal/Plan/PathFixup.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void PathFixup::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("uuid");
    PlanJson::writeUuid(writer, uuid);
    writer.key("oldPath");
    PlanJson::writeFileUrl(writer, oldPath);
    writer.key("newPath");
    PlanJson::writeFileUrl(writer, newPath);
    writer.endObject();
}

PathFixup PathFixup::decode(const PlanJsonValue& value) {
    PathFixup fixup;
    fixup.uuid = value.required("uuid").uuid();
    fixup.oldPath = value.required("oldPath").fileUrlAsWritten();
    fixup.newPath = value.required("newPath").fileUrlAsWritten();
    return fixup;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::PathFixup>::operator()(
    const velto::core::PathFixup& fixup) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, fixup.uuid);
    velto::core::hashInto(seed, fixup.oldPath.native());
    velto::core::hashInto(seed, fixup.newPath.native());
    return seed;
}
