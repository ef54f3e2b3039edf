#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"

#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {

bool MigrationCheckpoint::supports(const ChangeRecord& record) {
    using Kind = JournalOperation::Kind;
    if (record.kind != ChangeKind::migrate || record.initiator != ChangeInitiator::system) {
        return false;
    }
    for (const ChangeStep& step : record.steps) {
        switch (step.args.op) {
            case Kind::mkdir:
            case Kind::marker:
            case Kind::origin:
                continue;
            case Kind::move:
                if (step.args.identity && step.args.identity->generation) continue;
                return false;
            default:
                return false;
        }
    }
    return true;
}

MigrationCheckpoint MigrationCheckpoint::of(const ChangeRecord& record) {
    return MigrationCheckpoint{
        record.id,        record.cursor, record.rollbackCursor, ChangeRecord::Status::running,
        record.updatedAt, record.failure};
}

ChangeRecord MigrationCheckpoint::applying(const ChangeRecord& record) const {
    if (id != record.id) throw JournalError::invalidRecord("checkpoint of another record");
    if (status != ChangeRecord::Status::running) {
        throw JournalError::invalidRecord("checkpoint of a record that is not running");
    }
    if (!supports(record)) throw JournalError::invalidRecord("record takes no checkpoint");
    const auto count = static_cast<std::int64_t>(record.steps.size());
    if (cursor < 0 || cursor > count) throw JournalError::invalidRecord("checkpoint cursor");
    if (rollbackCursor && (*rollbackCursor < -1 || *rollbackCursor >= cursor)) {
        throw JournalError::invalidRecord("checkpoint rollback cursor");
    }

    ChangeRecord merged = record;
    merged.status = ChangeRecord::Status::running;
    merged.cursor = cursor;
    merged.rollbackCursor = rollbackCursor;
    merged.updatedAt = updatedAt;
    merged.failure = failure;
    for (std::int64_t i = 0; i < cursor; ++i) {
        ChangeStep& step = merged.steps[static_cast<std::size_t>(i)];
        step.result = step.args;
        step.status = ChangeStep::Status::done;
    }
    if (cursor < count)
        merged.steps[static_cast<std::size_t>(cursor)].status = ChangeStep::Status::running;
    return merged;
}

std::string MigrationCheckpoint::encode() const {
    base::JsonWriter writer(
        base::JsonWriteOptions{.pretty = false, .sortedKeys = false, .escapeSlashes = true});
    encode(writer);
    return writer.take();
}

MigrationCheckpoint MigrationCheckpoint::decode(std::string_view bytes) {
    return PlanJson::decode<MigrationCheckpoint>(bytes);
}

void MigrationCheckpoint::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("id");
    PlanJson::writeUuid(writer, id);
    writer.key("cursor");
    writer.number(cursor);
    if (rollbackCursor) {
        writer.key("rollbackCursor");
        writer.number(*rollbackCursor);
    }
    writer.key("status");
    writer.string(ChangeRecord::rawValue(status));
    writer.key("updatedAt");
    PlanJson::writeReferenceDate(writer, updatedAt);
    if (failure) {
        writer.key("failure");
        writer.string(*failure);
    }
    writer.endObject();
}

MigrationCheckpoint MigrationCheckpoint::decode(const PlanJsonValue& value) {
    MigrationCheckpoint checkpoint;
    checkpoint.id = value.required("id").uuid();
    checkpoint.cursor = value.required("cursor").int64();
    if (auto rollbackCursor = value.optional("rollbackCursor")) {
        checkpoint.rollbackCursor = rollbackCursor->int64();
    }
    checkpoint.status = ChangeRecord::decodeStatus(value.required("status"));
    checkpoint.updatedAt = value.required("updatedAt").referenceDate();
    if (auto failure = value.optional("failure")) checkpoint.failure = failure->string();
    return checkpoint;
}

}  // namespace velto::core
