#include "VeltoCore/Store/InternalTamper.hpp"

namespace velto::core {

void InternalTamper::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (after) {
        writer.key("after");
        after->encode(writer);
    }
    if (afterHash) {
        writer.key("afterHash");
        writer.string(*afterHash);
    }
    if (before) {
        writer.key("before");
        before->encode(writer);
    }
    if (beforeHash) {
        writer.key("beforeHash");
        writer.string(*beforeHash);
    }
    writer.key("bubble");
    PlanJson::writeUuid(writer, bubble);
    writer.key("detectedAt");
    PlanJson::writeReferenceDate(writer, detectedAt);
    writer.key("file");
    writer.string(file);
    writer.key("historyPath");
    writer.string(historyPath);
    writer.key("id");
    writer.string(id);
    writer.endObject();
}

InternalTamper InternalTamper::decode(const PlanJsonValue& value) {
    value.object();
    InternalTamper tamper;
    tamper.id = value.required("id").string();
    tamper.bubble = value.required("bubble").uuid();
    tamper.file = value.required("file").string();
    tamper.detectedAt = value.required("detectedAt").referenceDate();
    if (auto hash = value.optional("beforeHash")) tamper.beforeHash = hash->string();
    if (auto hash = value.optional("afterHash")) tamper.afterHash = hash->string();
    tamper.historyPath = value.required("historyPath").string();
    if (auto before = value.optional("before")) {
        tamper.before = InternalFingerprint::decode(*before);
    }
    if (auto after = value.optional("after")) tamper.after = InternalFingerprint::decode(*after);
    return tamper;
}

std::string InternalTamper::json() const {
    return PlanJson::encode(*this);
}

InternalTamper InternalTamper::fromJson(std::string_view text) {
    return PlanJson::decode<InternalTamper>(text);
}

}  // namespace velto::core
