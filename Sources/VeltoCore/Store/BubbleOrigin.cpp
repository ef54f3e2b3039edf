#include "VeltoCore/Store/BubbleOrigin.hpp"

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"

namespace velto::core {

void BubbleOrigin::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (folderURL) {
        writer.key("folderURL");
        writer.string(base::FileUrl::string(*folderURL, true));
    }
    if (isOBJContainer) {
        writer.key("isOBJContainer");
        writer.boolean(*isOBJContainer);
    }
    writer.key("lastSeen");
    writer.number(base::ReferenceDate::secondsSince(lastSeen));
    if (name) {
        writer.key("name");
        writer.string(*name);
    }
    if (orphanedAt) {
        writer.key("orphanedAt");
        writer.number(base::ReferenceDate::secondsSince(*orphanedAt));
    }
    writer.endObject();
}

}  // namespace velto::core
