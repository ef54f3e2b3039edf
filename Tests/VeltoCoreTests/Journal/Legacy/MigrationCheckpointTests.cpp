#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"

#include <gtest/gtest.h>

#include "RecordFixture.hpp"
#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using OpKind = JournalOperation::Kind;

MigrationCheckpoint progressOf(const ChangeRecord& record, std::int64_t cursor) {
    MigrationCheckpoint checkpoint = MigrationCheckpoint::of(record);
    checkpoint.cursor = cursor;
    checkpoint.rollbackCursor.reset();
    checkpoint.updatedAt = fixture::at(9, 30);
    return checkpoint;
}

void expectRefused(const MigrationCheckpoint& checkpoint, const ChangeRecord& record,
                   const char* what) {
    try {
        (void)checkpoint.applying(record);
        ADD_FAILURE() << what;
    } catch (const JournalError& error) {
        EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord) << what;
    }
}

TEST(MigrationCheckpoint, SupportsSystemMigrationsOfSimpleSteps) {
    ChangeRecord record = fixture::migrationRecord(0);
    EXPECT_TRUE(MigrationCheckpoint::supports(record));

    JournalOperation move = fixture::operation(OpKind::move, "/lib/a");
    move.to = "/lib/b";
    move.identity = JournalIdentity{};
    move.identity->generation = JournalIdentity::Generation{1, 2, 3, 4};
    record.steps = {fixture::step(0, fixture::operation(OpKind::mkdir, "/lib/a/")),
                    fixture::step(1, fixture::operation(OpKind::marker, "/lib/a/.velto-id")),
                    fixture::step(2, fixture::operation(OpKind::origin, "/pkg/a/origin.json")),
                    fixture::step(3, move)};
    EXPECT_TRUE(MigrationCheckpoint::supports(record));

    ChangeRecord byUser = record;
    byUser.initiator = ChangeInitiator::user;
    EXPECT_FALSE(MigrationCheckpoint::supports(byUser));
    ChangeRecord repair = record;
    repair.kind = ChangeKind::repair;
    EXPECT_FALSE(MigrationCheckpoint::supports(repair));
    ChangeRecord markerOnly = record;
    markerOnly.steps[3].args.identity->generation.reset();
    markerOnly.steps[3].args.identity->marker = fixture::kBubble;
    EXPECT_FALSE(MigrationCheckpoint::supports(markerOnly));
    ChangeRecord noIdentity = record;
    noIdentity.steps[3].args.identity.reset();
    EXPECT_FALSE(MigrationCheckpoint::supports(noIdentity));
    for (OpKind kind : {OpKind::rmdir, OpKind::write, OpKind::trash, OpKind::restore,
                        OpKind::copyTree, OpKind::removeTree}) {
        ChangeRecord other = record;
        other.steps.push_back(fixture::step(4, fixture::operation(kind, "/lib/x")));
        EXPECT_FALSE(MigrationCheckpoint::supports(other)) << JournalOperation::rawValue(kind);
    }
}

TEST(MigrationCheckpoint, ApplyingMarksTheStepsBeforeTheCursorDone) {
    ChangeRecord record = fixture::migrationRecord(4);
    record.status = ChangeRecord::Status::intent;
    record.failure = "旧的";
    record.rollbackCursor = 0;
    record.steps[2].startedAt = fixture::at(3, 1);

    EXPECT_EQ(MigrationCheckpoint::of(record).rollbackCursor, 0);
    EXPECT_EQ(MigrationCheckpoint::of(record).failure, "旧的");
    MigrationCheckpoint checkpoint = progressOf(record, 2);
    checkpoint.failure.reset();
    ChangeRecord merged = checkpoint.applying(record);
    EXPECT_EQ(merged.status, ChangeRecord::Status::running);
    EXPECT_EQ(merged.cursor, 2);
    EXPECT_FALSE(merged.rollbackCursor);
    EXPECT_FALSE(merged.failure);
    EXPECT_EQ(merged.updatedAt, fixture::at(9, 30));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(merged.steps[i].status, ChangeStep::Status::done);
        EXPECT_EQ(merged.steps[i].result, record.steps[i].args);
        EXPECT_FALSE(merged.steps[i].doneAt);
    }
    EXPECT_EQ(merged.steps[2].status, ChangeStep::Status::running);
    EXPECT_EQ(merged.steps[2].startedAt, fixture::at(3, 1));
    EXPECT_FALSE(merged.steps[2].result);
    EXPECT_EQ(merged.steps[3], record.steps[3]);

    ChangeRecord all = progressOf(record, 4).applying(record);
    for (const ChangeStep& step : all.steps)
        EXPECT_EQ(step.status, ChangeStep::Status::done);

    ChangeRecord first = progressOf(record, 0).applying(record);
    EXPECT_EQ(first.steps[0].status, ChangeStep::Status::running);
    EXPECT_EQ(first.steps[1].status, ChangeStep::Status::pending);

    MigrationCheckpoint withRollback = progressOf(record, 2);
    withRollback.rollbackCursor = -1;
    withRollback.failure = "停在这里";
    ChangeRecord rolled = withRollback.applying(record);
    EXPECT_EQ(rolled.rollbackCursor, -1);
    EXPECT_EQ(rolled.failure, "停在这里");
}

TEST(MigrationCheckpoint, ApplyingRefusesWhatDoesNotFit) {
    ChangeRecord record = fixture::migrationRecord(3);
    MigrationCheckpoint other = progressOf(record, 1);
    other.id = fixture::kBubble;
    expectRefused(other, record, "another id");
    MigrationCheckpoint completed = progressOf(record, 1);
    completed.status = ChangeRecord::Status::completed;
    expectRefused(completed, record, "status completed");
    expectRefused(progressOf(record, -1), record, "cursor -1");
    expectRefused(progressOf(record, 4), record, "cursor past the steps");
    MigrationCheckpoint rollbackAtCursor = progressOf(record, 1);
    rollbackAtCursor.rollbackCursor = 1;
    expectRefused(rollbackAtCursor, record, "rollback cursor at the cursor");
    MigrationCheckpoint rollbackBelow = progressOf(record, 1);
    rollbackBelow.rollbackCursor = -2;
    expectRefused(rollbackBelow, record, "rollback cursor -2");
    ChangeRecord unsupported = record;
    unsupported.initiator = ChangeInitiator::user;
    expectRefused(progressOf(unsupported, 1), unsupported, "unsupported record");
}

TEST(MigrationCheckpoint, CompanionBytesKeepTheirOwnOrderAndDates) {
    MigrationCheckpoint checkpoint;
    checkpoint.id = fixture::uuid("6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    checkpoint.cursor = 3;
    checkpoint.rollbackCursor = -1;
    checkpoint.updatedAt = fixture::at(2, 4) + 500ms;
    checkpoint.failure = "a/b 失败";
    const std::string text = checkpoint.encode();
    EXPECT_EQ(text,
              R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cursor":3,"rollbackCursor":-1,)"
              R"("status":"running","updatedAt":789004804.5,"failure":"a\/b 失败"})");
    EXPECT_EQ(MigrationCheckpoint::decode(text), checkpoint);

    checkpoint.rollbackCursor.reset();
    checkpoint.failure.reset();
    EXPECT_EQ(checkpoint.encode(),
              R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cursor":3,"status":"running",)"
              R"("updatedAt":789004804.5})");
}

TEST(MigrationCheckpoint, CompanionReadingIsLenientInOrderAndStrictInTypes) {
    auto read = MigrationCheckpoint::decode(
        R"({"updatedAt":789004804,"status":"attention","x":[1],"cursor":0,)"
        R"("id":"6f2b1c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","failure":null})");
    EXPECT_EQ(read.status, ChangeRecord::Status::attention);
    EXPECT_EQ(read.updatedAt, fixture::at(2, 4));
    EXPECT_FALSE(read.failure);

    const char* bad[] = {
        R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cursor":0,"status":"running",)"
        R"("updatedAt":"2026-01-02T00:00:04Z"})",
        R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cursor":0,"status":"running"})",
        R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","status":"running","updatedAt":1})",
        R"({"cursor":0,"status":"running","updatedAt":1})",
        R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cursor":0,"status":"paused",)"
        R"("updatedAt":1})",
        R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cursor":0,"status":"running",)"
        R"("updatedAt":1e300})",
        R"([])",
        R"({"id":)",
    };
    for (const char* json : bad) {
        EXPECT_THROW(MigrationCheckpoint::decode(json), DecodingError) << json;
    }
}

}  // namespace
}  // namespace velto::core
