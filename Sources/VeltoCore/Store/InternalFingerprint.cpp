#include "VeltoCore/Store/InternalFingerprint.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

InternalFingerprint InternalFingerprint::from(const AIRunSnapshot::Entry& entry) {
    return InternalFingerprint{entry.kind, entry.size, entry.modified, entry.hash,
                               entry.permissions};
}

void InternalFingerprint::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("kind");
    writer.string(AIRunSnapshot::Entry::kindText(kind));
    writer.key("modified");
    writer.number(modified);
    writer.key("permissions");
    writer.number(permissions);
    if (sha256) {
        writer.key("sha256");
        writer.string(*sha256);
    }
    writer.key("size");
    writer.number(size);
    writer.endObject();
}

InternalFingerprint InternalFingerprint::decode(const PlanJsonValue& value) {
    value.object();
    InternalFingerprint fingerprint;
    const PlanJsonValue kind = value.required("kind");
    const auto named = AIRunSnapshot::Entry::kindNamed(kind.string());
    if (!named) {
        kind.fail(DecodingError::Kind::dataCorrupted,
                  "Cannot initialize Kind from invalid String value " + kind.string());
    }
    fingerprint.kind = *named;
    fingerprint.size = value.required("size").int64();
    const PlanJsonValue modified = value.required("modified");
    const base::JsonNumber* number = modified.node().ifNumber();
    if (number == nullptr) {
        modified.fail(DecodingError::Kind::typeMismatch, "Expected to decode Double.");
    }
    fingerprint.modified = number->toDouble();
    if (auto sha256 = value.optional("sha256")) fingerprint.sha256 = sha256->string();
    fingerprint.permissions = value.required("permissions").uint16();
    return fingerprint;
}

std::string InternalFingerprint::json() const {
    return PlanJson::encode(*this);
}

InternalFingerprint InternalFingerprint::fromJson(std::string_view text) {
    return PlanJson::decode<InternalFingerprint>(text);
}

}  // namespace velto::core
