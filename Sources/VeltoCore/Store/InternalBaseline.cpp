#include "VeltoCore/Store/InternalBaseline.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void InternalBaseline::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (fingerprint) {
        writer.key("fingerprint");
        fingerprint->encode(writer);
    }
    writer.key("path");
    writer.string(path);
    writer.endObject();
}

InternalBaseline InternalBaseline::decode(const PlanJsonValue& value) {
    value.object();
    InternalBaseline baseline;
    baseline.path = value.required("path").string();
    if (auto fingerprint = value.optional("fingerprint")) {
        baseline.fingerprint = InternalFingerprint::decode(*fingerprint);
    }
    return baseline;
}

std::string InternalBaseline::json() const {
    return PlanJson::encode(*this);
}

InternalBaseline InternalBaseline::fromJson(std::string_view text) {
    return PlanJson::decode<InternalBaseline>(text);
}

}  // namespace velto::core
