#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"

#include "VeltoBase/Json/Iso8601.hpp"

namespace velto::core {

namespace {}  // namespace

std::string LibraryHealthReport::reportFileName(PlanTime checkedAt) {
    // The ISO text starts with the UTC day.
    return "health-" + base::Iso8601::format(checkedAt).substr(0, 10) + ".json";
}

void LibraryHealthReport::Summary::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (aiRunEvents) {
        writer.key("aiRunEvents");
        writer.beginObject();
        for (const auto& [kind, count] : *aiRunEvents) {
            writer.key(kind);
            writer.number(count);
        }
        writer.endObject();
    }
    writer.key("active");
    writer.number(active);
    writer.key("attention");
    writer.number(attention);
    writer.key("checkedAt");
    PlanJson::writeTime(writer, checkedAt);
    writer.key("errors");
    writer.number(errors);
    writer.key("failedFixups");
    writer.number(failedFixups);
    writer.key("files");
    writer.number(files);
    writer.key("history");
    writer.number(history);
    writer.key("historyRetentionOK");
    writer.boolean(historyRetentionOK);
    writer.key("missingReferences");
    writer.number(missingReferences);
    writer.key("pendingFixups");
    writer.number(pendingFixups);
    writer.key("rebuiltFiles");
    writer.number(rebuiltFiles);
    writer.key("recoverableReferences");
    writer.number(recoverableReferences);
    writer.key("repairsLast7Days");
    writer.number(repairsLast7Days);
    writer.key("reportFile");
    writer.string(reportFile);
    writer.key("residuals");
    writer.number(residuals);
    writer.key("sampledFiles");
    writer.number(sampledFiles);
    writer.key("skippedFixups");
    writer.number(skippedFixups);
    writer.key("unresolved");
    writer.number(unresolved);
    writer.endObject();
}

LibraryHealthReport::Summary LibraryHealthReport::Summary::decode(const PlanJsonValue& value) {
    value.object();
    Summary summary{
        .checkedAt = value.required("checkedAt").time(),
        .reportFile = value.required("reportFile").string(),
        .files = value.required("files").int64(),
        .sampledFiles = value.required("sampledFiles").int64(),
        .rebuiltFiles = value.required("rebuiltFiles").int64(),
        .recoverableReferences = value.required("recoverableReferences").int64(),
        .missingReferences = value.required("missingReferences").int64(),
        .unresolved = value.required("unresolved").int64(),
        .failedFixups = value.required("failedFixups").int64(),
        .skippedFixups = value.required("skippedFixups").int64(),
        .pendingFixups = value.required("pendingFixups").int64(),
        .residuals = value.required("residuals").int64(),
        .repairsLast7Days = value.required("repairsLast7Days").int64(),
        .active = value.required("active").int64(),
        .attention = value.required("attention").int64(),
        .history = value.required("history").int64(),
        .historyRetentionOK = value.required("historyRetentionOK").boolean(),
        .errors = value.required("errors").int64(),
        .aiRunEvents = std::nullopt,
    };
    if (auto events = value.optional("aiRunEvents")) {
        std::map<std::string, std::int64_t> counts;
        for (const auto& member : events->object()) {
            counts[member.key] = PlanJsonValue(member.value, *events, member.key).int64();
        }
        summary.aiRunEvents = std::move(counts);
    }
    return summary;
}

void LibraryHealthReport::Dangling::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("recoverable");
    writer.boolean(recoverable);
    writer.key("source");
    source.encode(writer);
    writer.key("target");
    writer.string(target);
    writer.endObject();
}

LibraryHealthReport::Dangling LibraryHealthReport::Dangling::decode(const PlanJsonValue& value) {
    value.object();
    return Dangling{
        .source = PathDiagnostic::decode(value.required("source")),
        .target = value.required("target").string(),
        .recoverable = value.required("recoverable").boolean(),
    };
}

void LibraryHealthReport::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("dangling");
    PlanJson::writeList(writer, dangling);
    writer.key("errors");
    PlanJson::writeList(writer, errors);
    writer.key("rebuilt");
    PlanJson::writeList(writer, rebuilt);
    writer.key("residuals");
    PlanJson::writeList(writer, residuals);
    writer.key("summary");
    summary.encode(writer);
    writer.key("unresolved");
    PlanJson::writeList(writer, unresolved);
    writer.endObject();
}

LibraryHealthReport LibraryHealthReport::decode(const PlanJsonValue& value) {
    value.object();
    return LibraryHealthReport{
        .summary = Summary::decode(value.required("summary")),
        .dangling = value.required("dangling").listOf<Dangling>(),
        .rebuilt = value.required("rebuilt").listOf<PathDiagnostic>(),
        .unresolved = value.required("unresolved").listOf<PathDiagnostic>(),
        .residuals = value.required("residuals").listOf<PathDiagnostic>(),
        .errors = value.required("errors").listOf<PathDiagnostic>(),
    };
}

}  // namespace velto::core
