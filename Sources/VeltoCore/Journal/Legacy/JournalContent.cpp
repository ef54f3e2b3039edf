#include "VeltoCore/Journal/Legacy/JournalContent.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void JournalContent::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (blob) {
        writer.key("blob");
        writer.string(*blob);
    }
    if (bytes) {
        writer.key("bytes");
        PlanJson::writeBytes(writer, *bytes);
    }
    writer.key("sha256");
    writer.string(sha256);
    writer.endObject();
}

JournalContent JournalContent::decode(const PlanJsonValue& value) {
    JournalContent content = decodeDigest(value);
    if (auto bytes = value.optional("bytes")) content.bytes = bytes->base64();
    if (auto blob = value.optional("blob")) content.blob = blob->string();
    return content;
}

void JournalContent::encodeDigest(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("sha256");
    writer.string(sha256);
    writer.endObject();
}

JournalContent JournalContent::decodeDigest(const PlanJsonValue& value) {
    JournalContent content;
    content.sha256 = value.required("sha256").string();
    return content;
}

}  // namespace velto::core
