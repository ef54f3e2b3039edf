#include "VeltoCore/Journal/Plan/ChangePlan.hpp"

#include <algorithm>

#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {

ChangePlan::ChangePlan(base::Uuid id, ChangeKind kind, std::string title, ChangeInitiator initiator,
                       PlanTime createdAt, const std::vector<base::Uuid>& subjects)
    : id(id), kind(kind), title(std::move(title)), initiator(initiator), createdAt(createdAt) {
    for (const base::Uuid& subject : subjects) {
        if (std::find(this->subjects.begin(), this->subjects.end(), subject) ==
            this->subjects.end()) {
            this->subjects.push_back(subject);
        }
    }
}

const std::filesystem::path& ChangePlan::scopeFolder(std::int64_t index,
                                                     const std::filesystem::path& fallback) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= scopes.size()) {
        throw JournalError::unsafePath(fallback);
    }
    return scopes[static_cast<std::size_t>(index)];
}

void ChangePlan::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("id");
    PlanJson::writeUuid(writer, id);
    writer.key("kind");
    encodeChangeKind(writer, kind);
    writer.key("title");
    writer.string(title);
    writer.key("initiator");
    encodeChangeInitiator(writer, initiator);
    writer.key("createdAt");
    PlanJson::writeTime(writer, createdAt);
    writer.key("scopes");
    writer.beginArray();
    for (const auto& scope : scopes)
        PlanJson::writeFileUrl(writer, scope);
    writer.endArray();
    writer.key("subjects");
    writer.beginArray();
    for (const auto& subject : subjects)
        PlanJson::writeUuid(writer, subject);
    writer.endArray();
    writer.key("preconditions");
    writer.beginArray();
    for (const auto& precondition : preconditions)
        precondition.encode(writer);
    writer.endArray();
    writer.key("steps");
    writer.beginArray();
    for (const auto& step : steps)
        step.encode(writer);
    writer.endArray();
    writer.key("fixups");
    writer.beginArray();
    for (const auto& fixup : fixups)
        fixup.encode(writer);
    writer.endArray();
    if (libraryMove) {
        writer.key("libraryMove");
        libraryMove->encode(writer);
    }
    if (aiRun) {
        writer.key("aiRun");
        aiRun->encode(writer, AIRunDateForm::record);
    }
    if (legacy) {
        writer.key("legacy");
        legacy->encode(writer);
    }
    if (retiresLegacyAdoption) {
        writer.key("retiresLegacyAdoption");
        retiresLegacyAdoption->encode(writer);
    }
    if (noticeOnly) {
        writer.key("noticeOnly");
        noticeOnly->encode(writer);
    }
    writer.endObject();
}

ChangePlan ChangePlan::decode(const PlanJsonValue& value) {
    ChangePlan plan;
    plan.id = value.required("id").uuid();
    plan.kind = decodeChangeKind(value.required("kind"));
    plan.title = value.required("title").string();
    plan.initiator = decodeChangeInitiator(value.required("initiator"));
    plan.createdAt = value.required("createdAt").time();
    plan.scopes = value.required("scopes").list(
        [](const PlanJsonValue& element) { return element.fileUrlAsWritten(); });
    plan.subjects = value.required("subjects").list([](const PlanJsonValue& element) {
        return element.uuid();
    });
    plan.preconditions = value.required("preconditions").list(&PlanPrecondition::decode);
    plan.steps = value.required("steps").list(
        [](const PlanJsonValue& step) { return PlanStep::decode(step); });
    plan.fixups = value.required("fixups").list(&PathFixup::decode);
    if (auto move = value.optional("libraryMove")) plan.libraryMove = LibraryMove::decode(*move);
    if (auto run = value.optional("aiRun"))
        plan.aiRun = AIRunResult::decode(*run, AIRunDateForm::record);
    if (auto legacy = value.optional("legacy")) plan.legacy = LegacyOrigin::decode(*legacy);
    if (auto adoption = value.optional("retiresLegacyAdoption")) {
        plan.retiresLegacyAdoption = LegacyAdoptionFile::decode(*adoption);
    }
    if (auto notice = value.optional("noticeOnly")) {
        plan.noticeOnly = ChangeResolution::decode(*notice);
    }
    return plan;
}

std::string ChangePlan::encode() const {
    return PlanJson::encode(*this);
}

ChangePlan ChangePlan::decode(std::string_view text) {
    return PlanJson::decode<ChangePlan>(text);
}

}  // namespace velto::core
