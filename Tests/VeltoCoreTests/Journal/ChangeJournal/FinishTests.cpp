#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/AIRuns/AIRunFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::finishing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Date = ChangeJournal::Date;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;
using Effect = ReferenceCompletion::Effect;

class FinishTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A running record whose one step wrote a file of its own in the library.
    ChangeRecord running(ChangeKind kind = ChangeKind::organize) {
        const fs::path file = library / ("note-" + base::Uuid::random().uuidString() + ".md");
        velto::test::writeFile(file, "note");
        ChangeRecord record = test::recordOf({test::stepOf(test::writing(file, "note"))});
        record.kind = kind;
        record.status = Status::running;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.updatedAt = record.createdAt;
        record.library.fileRoot = library.string();
        return record;
    }

    void finish(ChangeRecord& record) {
        auto held = journal->enter();
        journal->finish(held, record);
    }

    fs::path in(const char* folder, const ChangeRecord& record) {
        return journalFolder() / folder / LegacyRecordCodec::fileName(record.id);
    }
    ChangeRecord read(const fs::path& url) { return LegacyRecordCodec::read(url, *disk); }

    ChangeJournal::State& state() {
        auto held = journal->enter();
        return journal->state(held);
    }

    PathReferenceIndex& references() {
        auto held = journal->enter();
        return journal->referenceMaintenance(held).references();
    }

    // Whether the shared registry holds the record's written file as its own write.
    static bool registered(const ChangeRecord& record) {
        const auto entry = JournalOwnWrites::shared().entry(fs::path(record.steps[0].args.path));
        return entry && entry->recordID == record.id;
    }

    // The history diagnostics of `body`.
    template <class Body>
    std::vector<std::string> diagnosed(Body&& body) {
        std::vector<std::string> told;
        auto hook = std::make_shared<const ChangeJournal::HistoryDiagnostic>(
            [&](const std::string& message) { told.push_back(message); });
        ChangeJournal::historyDiagnostic().withValue(hook, std::forward<Body>(body));
        return told;
    }
};

TEST_F(FinishTest, OnlyARunningRecordBecomesCompletedAndAFinishingDateIsKept) {
    const PlanTime earlier = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now()) - 1h;
    struct Case {
        Status before;
        bool dated;
        Status after;
    };
    const Case cases[] = {
        {Status::running, false, Status::completed},
        {Status::kept, true, Status::kept},
        {Status::kept, false, Status::kept},
        {Status::rolledBack, false, Status::rolledBack},
        {Status::undone, true, Status::undone},
        {Status::completed, true, Status::completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ChangeRecord::rawValue(c.before)) + (c.dated ? " dated" : ""));
        ChangeRecord record = running();
        record.status = c.before;
        if (c.dated) record.finishedAt = earlier;
        const PlanTime before = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        finish(record);
        EXPECT_EQ(record.status, c.after);
        ASSERT_TRUE(record.finishedAt);
        if (c.dated)
            EXPECT_EQ(*record.finishedAt, earlier);
        else
            EXPECT_GE(*record.finishedAt, before);
        EXPECT_FALSE(fs::exists(in("active", record)));
        const ChangeRecord archived = read(in("history", record));
        EXPECT_EQ(archived.status, c.after);
        EXPECT_EQ(archived.finishedAt,
                  std::chrono::floor<std::chrono::seconds>(*record.finishedAt));
    }
    EXPECT_EQ(state().retainedCount, 6);
}

TEST_F(FinishTest, AnExistingHistoryFileIsReplacedWithoutCountingTheRecordTwice) {
    ChangeRecord record = running();
    ChangeRecord stale = record;
    stale.title = "旧的";
    velto::test::writeFile(in("history", record), LegacyRecordCodec::encode(stale));
    state().retainedCount = 7;
    finish(record);
    EXPECT_EQ(read(in("history", record)).title, record.title);
    EXPECT_EQ(read(in("history", record)).status, Status::completed);
    EXPECT_FALSE(fs::exists(in("active", record)));
    EXPECT_EQ(state().retainedCount, 7);
}

TEST_F(FinishTest, PruningFollowsTheCountTheExpiryAndTheMigrationBatch) {
    // A prune recounts the history, where a finish only adds one: the counter tells which
    // happened.
    struct Case {
        const char* name;
        std::int64_t retained;
        bool expired;
        bool batch;
        std::int64_t after;
    };
    const Case cases[] = {
        {"500 after the increment", 499, false, false, 500},
        {"501 after the increment", 500, false, false, 0},
        {"an expiry passed", 3, true, false, 0},
        {"a batch, whatever the count", 500, false, true, 501},
        {"a batch, whatever the expiry", 3, true, true, 4},
    };
    std::int64_t archived = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto held = journal->enter();
            ChangeJournal::State& s = journal->state(held);
            s.retainedCount = c.retained;
            s.pruneAfter = c.expired ? Date::min() : Date::max();
            s.migrationBatch = c.batch;
        }
        ChangeRecord record = running();
        finish(record);
        ++archived;
        const ChangeJournal::State s = state();
        EXPECT_EQ(s.retainedCount, c.after == 0 ? archived : c.after);
        const Date expiry = Date(*record.finishedAt) + ChangeJournal::kHistoryRetention;
        if (c.after == 0 || !c.expired)
            EXPECT_LE(s.pruneAfter, expiry);
        else
            EXPECT_EQ(s.pruneAfter, Date::min());
    }
}

TEST_F(FinishTest, AFailedPruneIsADiagnosticAndTheNextFinishPrunesAgain) {
    // Something in the history that cannot be read stops every prune.
    fs::create_directories(journalFolder() / "history" / "blocking.json");
    state().retainedCount = 500;
    ChangeRecord first = running();
    base::ScopedLogCapture log;
    const auto told = diagnosed([&] { finish(first); });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("归档后修剪 history/blob（prune）失败：")) << told[0];
    EXPECT_GT(told[0].size(), std::string("归档后修剪 history/blob（prune）失败：").size());
    EXPECT_TRUE(log.contains("归档后修剪 history/blob（prune）失败："));
    EXPECT_TRUE(fs::exists(in("history", first)));
    EXPECT_EQ(state().pruneAfter, Date::min());
    EXPECT_EQ(state().retainedCount, 501);

    fs::remove(journalFolder() / "history" / "blocking.json");
    ChangeRecord second = running();
    EXPECT_TRUE(diagnosed([&] { finish(second); }).empty());
    EXPECT_EQ(state().retainedCount, 2);
    // Recomputed from the history, which keeps dates in whole seconds.
    EXPECT_EQ(state().pruneAfter,
              Date(std::chrono::floor<std::chrono::seconds>(*first.finishedAt)) +
                  ChangeJournal::kHistoryRetention);
}

TEST_F(FinishTest, OwnWritesAndTheReferenceIndexHearOfTheRightRecords) {
    // A fix-up that reaches the index empties its alias writes; any other report queues
    // them, which leaves them with the index for now.
    struct Case {
        const char* name;
        ChangeKind kind;
        Status status;
        bool libraryMove;
        bool registered;
        bool reported;
    };
    const Case cases[] = {
        {"a completed fix-up", ChangeKind::fixup, Status::running, false, true, true},
        {"a library move", ChangeKind::fixup, Status::running, true, false, false},
        {"a rolled back change", ChangeKind::fixup, Status::rolledBack, false, true, false},
        {"a kept change", ChangeKind::fixup, Status::kept, false, true, false},
        {"a migration", ChangeKind::migrate, Status::running, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeRecord record = running(c.kind);
        record.status = c.status;
        if (c.libraryMove) {
            record.libraryMove = LibraryMove{
                base::Uuid::random(), dir / "Old",           library,      dir / "s1",
                dir / "s2",           dir / "settings.json", std::nullopt, dir / "locator.json"};
        }
        references().aliasWrites = {{"~/a", {"/b"}}};
        finish(record);
        EXPECT_EQ(registered(record), c.registered);
        if (c.kind == ChangeKind::fixup) {
            EXPECT_EQ(references().aliasWrites.empty(), c.reported);
        }
        EXPECT_TRUE(fs::exists(in("history", record)));
    }
}

TEST_F(FinishTest, AReferenceCompletionTellsTheStepsThatAreDone) {
    const fs::path a = library / "a.md";
    const fs::path b = library / "b.md";
    const fs::path folder = library / "F";
    const fs::path copy = library / "G";
    JournalOperation movedResult = test::operation(Kind::move, a, library / "c.md");
    ChangeStep moved = test::stepOf(test::operation(Kind::move, a, b));
    moved.result = movedResult;

    ChangeRecord record = test::recordOf({
        test::stepOf(test::writing(a, "a")),
        moved,
        test::stepOf(test::operation(Kind::move, b)),
        test::stepOf(test::operation(Kind::restore, b, a)),
        test::stepOf(test::operation(Kind::copyTree, folder, copy)),
        test::stepOf(test::operation(Kind::copyTree, folder)),
        test::stepOf(test::operation(Kind::rmdir, library / "E" / "")),
        test::stepOf(test::operation(Kind::trash, b)),
        test::stepOf(test::operation(Kind::removeTree, folder)),
        test::stepOf(test::operation(Kind::mkdir, library / "H" / "")),
        test::stepOf(test::operation(Kind::marker, library / "H" / ".velto-id")),
        test::stepOf(test::operation(Kind::origin, library / "H" / "origin.json")),
        test::stepOf(test::writing(b, "pending"), StepStatus::pending),
        test::stepOf(test::writing(b, "running"), StepStatus::running),
        test::stepOf(test::writing(b, "failed"), StepStatus::failed),
    });
    const base::Uuid subject = base::Uuid::random();
    const base::Uuid moving = base::Uuid::random();
    record.subjects = {subject};
    record.fixups = {PathFixup{moving, folder, copy}};

    const ReferenceCompletion completion = ChangeJournal::referenceCompletion(record);
    EXPECT_FALSE(completion.isFixup);
    EXPECT_EQ(completion.subjects, (std::set<base::Uuid>{subject, moving}));
    using R = ReferenceCompletion;
    EXPECT_EQ(completion.effects, (std::vector<Effect>{
                                      R::Wrote{a},
                                      R::Moved{a, library / "c.md"},
                                      R::Removed{b, true},
                                      R::Moved{b, a},
                                      R::Copied{copy},
                                      R::Removed{folder, true},
                                      R::Removed{folder, true},
                                      R::Removed{library / "E", false},
                                      R::Removed{b, false},
                                      R::Removed{folder, false},
                                  }));

    // A fix-up tells only the files its finished steps wrote, as planned.
    record.kind = ChangeKind::fixup;
    record.steps[0].result = test::writing(b, "result");
    const ReferenceCompletion fixup = ChangeJournal::referenceCompletion(record);
    EXPECT_TRUE(fixup.isFixup);
    EXPECT_EQ(fixup.effects, (std::vector<Effect>{R::Wrote{a}}));
}

TEST_F(FinishTest, TheCompletedPointSeesTheFinalRecordStillActive) {
    ChangeRecord record = running();
    std::optional<ChangeRecord> seen;
    journal->testHooks()->setHandler([&](const Point& point) {
        if (point == Point::completed()) seen = read(in("active", record));
    });
    finish(record);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, Status::completed);
    EXPECT_TRUE(seen->finishedAt);

    // Stopped there, the record waits in "active/" with its final status for recovery.
    ChangeRecord aborted = running();
    journal->testHooks()->setHandler([](const Point& point) {
        if (point == Point::completed()) throw JournalAbort();
    });
    EXPECT_THROW(finish(aborted), JournalAbort);
    EXPECT_EQ(read(in("active", aborted)).status, Status::completed);
    EXPECT_FALSE(fs::exists(in("history", aborted)));
    EXPECT_FALSE(registered(aborted));
}

TEST_F(FinishTest, AFailedStagingCleanUpStopsOnlyARecordThatWasNotKept) {
    for (const Status status : {Status::kept, Status::running}) {
        SCOPED_TRACE(std::string(ChangeRecord::rawValue(status)));
        ChangeRecord record = running();
        record.status = status;
        const fs::path staging = library / ".velto" / "trash-staging" / record.id.uuidString();
        fs::create_directories(staging.parent_path());
        fs::create_symlink(dir, staging);

        base::ScopedLogCapture log;
        if (status == Status::kept) {
            finish(record);
            EXPECT_TRUE(log.contains("保持现状后清理暂存失败：变动路径越界或包含符号链接，已停止"));
            EXPECT_TRUE(fs::exists(in("history", record)));
        } else {
            const auto error = velto::test::errorOf<JournalError>([&] { finish(record); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
            EXPECT_FALSE(log.contains("保持现状后清理暂存失败"));
            EXPECT_FALSE(fs::exists(in("history", record)));
            EXPECT_EQ(read(in("active", record)).status, Status::completed);
        }
        EXPECT_TRUE(fs::is_symlink(staging));
        fs::remove(staging);
    }
}

TEST_F(FinishTest, ACompletedRecordThatMovedBubblesFilesItsTicket) {
    ChangeRecord record = running();
    record.fixups = {PathFixup{base::Uuid::random(), library / "A", library / "B"}};
    record.aiRun = airunfixture::result();
    record.aiRun->snapshot.id = record.id;
    record.aiRun->snapshot.library = library;
    finish(record);
    EXPECT_TRUE(fs::exists(in("fixups", record)));
    EXPECT_TRUE(fs::exists(in("history", record)));
    // The journal's own finish is what accepts the run into the integrity baselines.
    EXPECT_TRUE(fs::exists(layout.package() / "integrity" / "ai-runs" /
                           (record.id.lowercaseString() + ".json")));
}

}  // namespace
}  // namespace velto::core::finishing
