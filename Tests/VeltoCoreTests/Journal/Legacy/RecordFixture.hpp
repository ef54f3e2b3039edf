#pragma once

// Small change records for the record format's tests.

#include <chrono>
#include <string>
#include <string_view>

#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core::fixture {

inline base::Uuid uuid(std::string_view text) {
    return *base::Uuid::parse(text);
}

inline PlanTime at(int day, int seconds) {
    using namespace std::chrono;
    return PlanTime{sys_days{2026y / 1 / day} + std::chrono::seconds{seconds}};
}

inline JournalOperation operation(JournalOperation::Kind kind, std::string path) {
    JournalOperation op;
    op.op = kind;
    op.path = std::move(path);
    return op;
}

inline ChangeStep step(std::int64_t index, JournalOperation args,
                       ChangeStep::Status status = ChangeStep::Status::pending) {
    ChangeStep step;
    step.index = index;
    step.args = std::move(args);
    step.status = status;
    return step;
}

// A record with every optional field absent and no steps.
inline ChangeRecord bareRecord() {
    ChangeRecord record;
    record.schema = 1;
    record.id = uuid("6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    record.kind = ChangeKind::rename;
    record.title = "重命名";
    record.initiator = ChangeInitiator::user;
    record.createdAt = at(2, 3);
    record.updatedAt = at(2, 4);
    record.library.fileRoot = "/lib/";
    record.status = ChangeRecord::Status::intent;
    record.cursor = 0;
    record.replanned = 0;
    return record;
}

inline const base::Uuid kBubble = uuid("0a1b2c3d-0000-4000-8000-00000000beef");

// A finished rename of one Bubble folder: one precondition, one step, one fix-up.
inline ChangeRecord smallRecord() {
    using namespace std::chrono_literals;
    ChangeRecord record = bareRecord();
    record.title = "重命名「研究/笔记」";
    record.createdAt = at(2, 3) + 678ms;
    record.finishedAt = at(2, 5);
    record.sequence = 7;
    record.subjects = {kBubble};
    JournalIdentity marker;
    marker.marker = kBubble;
    record.preconditions.push_back({kBubble, "/lib/研究", marker, std::nullopt});
    JournalOperation move = operation(JournalOperation::Kind::move, "/lib/研究");
    move.to = "/lib/笔记";
    move.identity = marker;
    ChangeStep done = step(0, move, ChangeStep::Status::done);
    done.startedAt = at(2, 4);
    done.doneAt = at(2, 5);
    record.steps.push_back(done);
    record.status = ChangeRecord::Status::completed;
    record.cursor = 1;
    record.fixups.push_back({kBubble, "/lib/研究/", "/lib/笔记/"});
    return record;
}

// A record of `count` mkdir/marker steps, for the migration checkpoint and size tests.
inline ChangeRecord migrationRecord(int count) {
    ChangeRecord record = bareRecord();
    record.kind = ChangeKind::migrate;
    record.initiator = ChangeInitiator::system;
    record.title = "成批迁移旧 Bubble";
    record.schema = 2;
    record.migrationCheckpoint = true;
    for (int i = 0; i < count; ++i) {
        auto kind = i % 2 == 0 ? JournalOperation::Kind::mkdir : JournalOperation::Kind::marker;
        record.steps.push_back(step(
            i, operation(kind, "/lib/B" + std::to_string(i / 2) + (i % 2 ? "/.velto-id" : "/"))));
    }
    return record;
}

}  // namespace velto::core::fixture
