#include "VeltoCore/AIRuns/AIRunResult.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void AIRunResult::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("snapshot");
    writer.node(snapshot);
    writer.key("changes");
    writer.node(changes);
    writer.key("after");
    writer.node(after);
    writer.key("notices");
    writer.beginArray();
    for (const std::string& notice : notices)
        writer.string(notice);
    writer.endArray();
    writer.endObject();
}

AIRunResult AIRunResult::decode(const PlanJsonValue& value) {
    AIRunResult result;
    result.snapshot = value.required("snapshot").node();
    result.changes = value.required("changes").node();
    result.after = value.required("after").node();
    result.notices = value.required("notices").list(
        [](const PlanJsonValue& element) { return element.string(); });
    return result;
}

}  // namespace velto::core
