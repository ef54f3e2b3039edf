#include "VeltoCore/Store/BubbleOrigin.hpp"

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"

namespace velto::core {

namespace {

BubbleOrigin::Time time(const base::JsonNode& node, std::string_view key) {
    const double seconds = node.asNumber().toDouble();
    const auto time = base::ReferenceDate::fromSeconds(seconds);
    if (!time) {
        throw base::JsonError(base::JsonError::Kind::invalidValue,
                              "origin " + std::string(key) + " is not a date");
    }
    return *time;
}

}  // namespace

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

std::string BubbleOrigin::compactJson() const {
    base::JsonWriter writer(base::JsonWriteOptions{.sortedKeys = true, .escapeSlashes = true});
    encode(writer);
    return writer.take();
}

std::string BubbleOrigin::prettyJson() const {
    return base::JsonWriter::recordText(base::JsonWriter::Ending::lineFeed,
                                        [&](base::JsonWriter& writer) { encode(writer); });
}

BubbleOrigin BubbleOrigin::decode(std::string_view text) {
    const base::JsonNode document = base::JsonReader::parse(text);
    const base::JsonObject& object = document.asObject();
    const base::JsonNode* lastSeen = object.findPresent("lastSeen");
    if (!lastSeen) {
        throw base::JsonError(base::JsonError::Kind::typeMismatch, "origin without lastSeen");
    }
    BubbleOrigin origin;
    origin.lastSeen = time(*lastSeen, "lastSeen");
    if (const base::JsonNode* value = object.findPresent("folderURL")) {
        auto path = base::FileUrl::path(value->asString());
        if (!path) {
            throw base::JsonError(base::JsonError::Kind::invalidValue,
                                  "origin folderURL is not a file URL");
        }
        origin.folderURL = std::move(*path);
    }
    if (const base::JsonNode* value = object.findPresent("name")) origin.name = value->asString();
    if (const base::JsonNode* value = object.findPresent("isOBJContainer")) {
        origin.isOBJContainer = value->asBoolean();
    }
    if (const base::JsonNode* value = object.findPresent("orphanedAt")) {
        origin.orphanedAt = time(*value, "orphanedAt");
    }
    return origin;
}

}  // namespace velto::core
