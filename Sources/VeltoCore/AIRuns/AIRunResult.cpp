#include "VeltoCore/AIRuns/AIRunResult.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void AIRunResult::encode(base::JsonWriter& writer, AIRunDateForm dates) const {
    writer.beginObject();
    writer.key("snapshot");
    snapshot.encode(writer, dates);
    writer.key("changes");
    PlanJson::writeList(writer, changes);
    writer.key("after");
    PlanJson::writeList(writer, after);
    writer.key("notices");
    writer.beginArray();
    for (const std::string& notice : notices)
        writer.string(notice);
    writer.endArray();
    writer.endObject();
}

AIRunResult AIRunResult::decode(const PlanJsonValue& value, AIRunDateForm dates) {
    AIRunResult result;
    result.snapshot = AIRunSnapshot::decode(value.required("snapshot"), dates);
    result.changes = value.required("changes").listOf<AIRunChange>();
    result.after = value.required("after").listOf<AIRunSnapshot::Entry>();
    result.notices = value.required("notices").list(
        [](const PlanJsonValue& element) { return element.string(); });
    return result;
}

std::string AIRunResult::json() const {
    base::JsonWriter writer(PlanJson::writeOptions());
    encode(writer, AIRunDateForm::manifest);
    return writer.take();
}

AIRunResult AIRunResult::fromJson(std::string_view text) {
    const base::JsonNode node = PlanJson::parse(text);
    return decode(PlanJsonValue(node), AIRunDateForm::manifest);
}

}  // namespace velto::core
