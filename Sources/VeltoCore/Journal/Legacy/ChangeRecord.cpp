#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"

#include <array>

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 7> kRecordStatusNames = {
    "intent", "running", "completed", "rolledBack", "attention", "undone", "kept"};

void writeUrls(base::JsonWriter& writer, const std::vector<std::string>& urls) {
    writer.beginArray();
    for (const std::string& url : urls)
        PlanJson::writeFileUrl(writer, url);
    writer.endArray();
}

std::vector<std::string> readUrls(const PlanJsonValue& value) {
    return value.list([](const PlanJsonValue& element) { return element.filePathAsWritten(); });
}

}  // namespace

void ChangeRecord::Library::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("fileRoot");
    PlanJson::writeFileUrl(writer, fileRoot);
    writer.endObject();
}

ChangeRecord::Library ChangeRecord::Library::decode(const PlanJsonValue& value) {
    return Library{value.required("fileRoot").filePathAsWritten()};
}

void ChangeRecord::Precondition::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("filePath");
    PlanJson::writeFileUrl(writer, filePath);
    if (identity) {
        writer.key("identity");
        identity->encode(writer);
    }
    if (sha256) {
        writer.key("sha256");
        writer.string(*sha256);
    }
    if (uuid) {
        writer.key("uuid");
        PlanJson::writeUuid(writer, *uuid);
    }
    writer.endObject();
}

ChangeRecord::Precondition ChangeRecord::Precondition::decode(const PlanJsonValue& value) {
    Precondition precondition;
    if (auto uuid = value.optional("uuid")) precondition.uuid = uuid->uuid();
    precondition.filePath = value.required("filePath").filePathAsWritten();
    if (auto identity = value.optional("identity")) {
        precondition.identity = JournalIdentity::decode(*identity);
    }
    if (auto sha256 = value.optional("sha256")) precondition.sha256 = sha256->string();
    return precondition;
}

std::string_view ChangeRecord::rawValue(Status status) {
    return kRecordStatusNames[static_cast<std::size_t>(status)];
}

std::optional<ChangeRecord::Status> ChangeRecord::statusFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kRecordStatusNames.size(); ++i) {
        if (kRecordStatusNames[i] == text) return static_cast<Status>(i);
    }
    return std::nullopt;
}

ChangeRecord::Status ChangeRecord::decodeStatus(const PlanJsonValue& value) {
    return static_cast<Status>(value.oneOf(kRecordStatusNames, "Status"));
}

void ChangeRecord::encode(base::JsonWriter& writer) const {
    // In key order, the order of the file: the writer then has nothing to reorder.
    writer.beginObject();
    if (accessRoots) {
        writer.key("accessRoots");
        writeUrls(writer, *accessRoots);
    }
    if (aiRun) {
        writer.key("aiRun");
        aiRun->encode(writer, AIRunDateForm::record);
    }
    if (attention) {
        writer.key("attention");
        attention->encode(writer);
    }
    writer.key("createdAt");
    PlanJson::writeTime(writer, createdAt);
    writer.key("cursor");
    writer.number(cursor);
    if (failure) {
        writer.key("failure");
        writer.string(*failure);
    }
    if (finishedAt) {
        writer.key("finishedAt");
        PlanJson::writeTime(writer, *finishedAt);
    }
    writer.key("fixups");
    PlanJson::writeList(writer, fixups);
    writer.key("id");
    PlanJson::writeUuid(writer, id);
    writer.key("initiator");
    encodeChangeInitiator(writer, initiator);
    writer.key("kind");
    encodeChangeKind(writer, kind);
    if (legacyAdoptionFile) {
        writer.key("legacyAdoptionFile");
        PlanJson::writeFileUrl(writer, *legacyAdoptionFile);
    }
    if (legacyAdoptionHash) {
        writer.key("legacyAdoptionHash");
        writer.string(*legacyAdoptionHash);
    }
    writer.key("library");
    library.encode(writer);
    if (libraryMove) {
        writer.key("libraryMove");
        libraryMove->encode(writer);
    }
    if (migrationCheckpoint) {
        writer.key("migrationCheckpoint");
        writer.boolean(*migrationCheckpoint);
    }
    writer.key("preconditions");
    PlanJson::writeList(writer, preconditions);
    if (relocations) {
        writer.key("relocations");
        PlanJson::writeList(writer, *relocations);
    }
    writer.key("replanned");
    writer.number(replanned);
    if (resolution) {
        writer.key("resolution");
        resolution->encode(writer);
    }
    if (rollbackCursor) {
        writer.key("rollbackCursor");
        writer.number(*rollbackCursor);
    }
    writer.key("schema");
    writer.number(schema);
    if (sequence) {
        writer.key("sequence");
        writer.number(*sequence);
    }
    writer.key("status");
    writer.string(rawValue(status));
    writer.key("steps");
    PlanJson::writeList(writer, steps);
    writer.key("subjects");
    writer.beginArray();
    for (const base::Uuid& subject : subjects)
        PlanJson::writeUuid(writer, subject);
    writer.endArray();
    writer.key("title");
    writer.string(title);
    writer.key("updatedAt");
    PlanJson::writeTime(writer, updatedAt);
    writer.endObject();
}

ChangeRecord ChangeRecord::decode(const PlanJsonValue& value) {
    ChangeRecord record;
    (void)value.object();
    if (auto move = value.optional("libraryMove")) record.libraryMove = LibraryMove::decode(*move);
    if (auto flag = value.optional("migrationCheckpoint")) {
        record.migrationCheckpoint = flag->boolean();
    }
    if (auto sequence = value.optional("sequence")) record.sequence = sequence->int64();
    record.schema = value.required("schema").int64();
    record.id = value.required("id").uuid();
    record.kind = decodeChangeKind(value.required("kind"));
    record.title = value.required("title").string();
    record.initiator = decodeChangeInitiator(value.required("initiator"));
    record.createdAt = value.required("createdAt").time();
    record.updatedAt = value.required("updatedAt").time();
    if (auto finishedAt = value.optional("finishedAt")) record.finishedAt = finishedAt->time();
    record.library = Library::decode(value.required("library"));
    record.subjects = value.required("subjects").list([](const PlanJsonValue& element) {
        return element.uuid();
    });
    record.preconditions = value.required("preconditions").listOf<Precondition>();
    record.steps = value.required("steps").listOf<ChangeStep>();
    record.status = decodeStatus(value.required("status"));
    record.cursor = value.required("cursor").int64();
    if (auto rollbackCursor = value.optional("rollbackCursor")) {
        record.rollbackCursor = rollbackCursor->int64();
    }
    record.fixups = value.required("fixups").listOf<Fixup>();
    if (auto attention = value.optional("attention")) {
        record.attention = ChangeAttention::decode(*attention);
    }
    if (auto resolution = value.optional("resolution")) {
        record.resolution = Resolution::decode(*resolution);
    }
    record.replanned = value.required("replanned").int64();
    if (auto failure = value.optional("failure")) record.failure = failure->string();
    if (auto roots = value.optional("accessRoots")) record.accessRoots = readUrls(*roots);
    if (auto file = value.optional("legacyAdoptionFile")) {
        record.legacyAdoptionFile = file->filePathAsWritten();
    }
    if (auto hash = value.optional("legacyAdoptionHash")) {
        record.legacyAdoptionHash = hash->string();
    }
    if (auto relocations = value.optional("relocations")) {
        record.relocations = relocations->listOf<JournalRelocation>();
    }
    if (auto aiRun = value.optional("aiRun"))
        record.aiRun = AIRunResult::decode(*aiRun, AIRunDateForm::record);
    return record;
}

}  // namespace velto::core
