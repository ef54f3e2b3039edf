#include "VeltoCore/Store/BubbleOrigin.hpp"

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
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

void BubbleOrigin::check(std::string_view text) {
    const base::JsonNode document = base::JsonReader::parse(text);
    const base::JsonObject& object = document.asObject();
    const base::JsonNode* lastSeen = object.findPresent("lastSeen");
    if (!lastSeen) {
        throw base::JsonError(base::JsonError::Kind::typeMismatch, "origin without lastSeen");
    }
    lastSeen->asNumber();
    if (const base::JsonNode* value = object.findPresent("folderURL")) value->asString();
    if (const base::JsonNode* value = object.findPresent("name")) value->asString();
    if (const base::JsonNode* value = object.findPresent("isOBJContainer")) value->asBoolean();
    if (const base::JsonNode* value = object.findPresent("orphanedAt")) value->asNumber();
}

}  // namespace velto::core
