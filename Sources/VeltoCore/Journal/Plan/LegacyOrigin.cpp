#include "VeltoCore/Journal/Plan/LegacyOrigin.hpp"

#include <array>

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 7> kStatusNames = {
    "intent", "running", "completed", "rolledBack", "attention", "undone", "kept"};

}  // namespace

std::string_view LegacyOrigin::rawValue(Status status) {
    return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<LegacyOrigin::Status> LegacyOrigin::statusFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (kStatusNames[i] == text) return static_cast<Status>(i);
    }
    return std::nullopt;
}

void LegacyOrigin::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("status");
    writer.string(rawValue(status));
    writer.key("schema");
    writer.number(schema);
    if (sequence) {
        writer.key("sequence");
        writer.number(*sequence);
    }
    writer.key("file");
    writer.string(file);
    writer.key("sha256");
    writer.string(sha256);
    writer.endObject();
}

LegacyOrigin LegacyOrigin::decode(const PlanJsonValue& value) {
    LegacyOrigin origin;
    PlanJsonValue statusValue = value.required("status");
    const std::string& text = statusValue.string();
    auto status = statusFromRawValue(text);
    if (!status) {
        statusValue.fail(DecodingError::Kind::dataCorrupted,
                         "Cannot initialize Status from invalid String value " + text);
    }
    origin.status = *status;
    origin.schema = value.required("schema").int64();
    if (auto sequence = value.optional("sequence")) origin.sequence = sequence->int64();
    origin.file = value.required("file").string();
    origin.sha256 = value.required("sha256").string();
    return origin;
}

void LegacyAdoptionFile::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("file");
    PlanJson::writeFileUrl(writer, file);
    writer.key("sha256");
    writer.string(sha256);
    writer.endObject();
}

LegacyAdoptionFile LegacyAdoptionFile::decode(const PlanJsonValue& value) {
    LegacyAdoptionFile adoption;
    adoption.file = value.required("file").fileUrl();
    adoption.sha256 = value.required("sha256").string();
    return adoption;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::LegacyOrigin>::operator()(
    const velto::core::LegacyOrigin& origin) const {
    std::size_t seed = static_cast<std::size_t>(origin.status);
    velto::core::hashInto(seed, origin.schema);
    velto::core::hashInto(seed, origin.sequence);
    velto::core::hashInto(seed, origin.file);
    velto::core::hashInto(seed, origin.sha256);
    return seed;
}

std::size_t std::hash<velto::core::LegacyAdoptionFile>::operator()(
    const velto::core::LegacyAdoptionFile& file) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, file.file.native());
    velto::core::hashInto(seed, file.sha256);
    return seed;
}
