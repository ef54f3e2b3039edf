#include "VeltoCore/Journal/Legacy/JournalRelocation.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void JournalRelocation::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("from");
    PlanJson::writeFileUrl(writer, from);
    writer.key("sessionFiles");
    writer.beginArray();
    for (const std::string& file : sessionFiles)
        PlanJson::writeFileUrl(writer, file);
    writer.endArray();
    writer.key("to");
    PlanJson::writeFileUrl(writer, to);
    writer.key("uuid");
    PlanJson::writeUuid(writer, uuid);
    writer.endObject();
}

JournalRelocation JournalRelocation::decode(const PlanJsonValue& value) {
    JournalRelocation relocation;
    relocation.uuid = value.required("uuid").uuid();
    relocation.from = value.required("from").filePathAsWritten();
    relocation.to = value.required("to").filePathAsWritten();
    relocation.sessionFiles = value.required("sessionFiles").list([](const PlanJsonValue& element) {
        return element.filePathAsWritten();
    });
    return relocation;
}

}  // namespace velto::core
