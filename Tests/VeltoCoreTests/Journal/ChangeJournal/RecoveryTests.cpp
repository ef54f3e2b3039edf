#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::recovery {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;
using Action = ChangeAttentionAction;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

bool lockFree(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

base::Uuid numbered(int n) {
    return *base::Uuid::parse(fmt::format("00000000-0000-0000-0000-{:012}", n));
}

class RecoveryTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A change writing one file per name into the library, left in "active/" as a crash
    // leaves it: the first `done` steps ran (their files are on disk), the next one running.
    ChangeRecord left(const std::vector<std::string>& names, std::size_t done,
                      Status status = Status::running, int n = 0) {
        std::vector<ChangeStep> steps;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const JournalOperation op = test::writing(library / names[i], names[i]);
            ChangeStep step = test::stepOf(op, i < done    ? StepStatus::done
                                               : i == done ? StepStatus::running
                                                           : StepStatus::pending);
            if (i < done) {
                step.result = op;
                writeFile(library / names[i], names[i]);
            }
            steps.push_back(std::move(step));
        }
        if (status == Status::intent) {
            for (ChangeStep& step : steps)
                step.status = StepStatus::pending;
        }
        ChangeRecord record = test::recordOf(std::move(steps));
        if (n > 0) record.id = numbered(n);
        record.kind = ChangeKind::organize;
        record.cursor = static_cast<std::int64_t>(done);
        record.status = status;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        auto held = journal->enter();
        journal->save(held, record, JournalFile::Durability::full);
        return record;
    }

    void recover() {
        auto held = journal->enter();
        journal->recover(held);
    }
    ChangeJournal::State& state() {
        auto held = journal->enter();
        return journal->state(held);
    }

    fs::path in(const char* folder, const base::Uuid& id) {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }
    ChangeRecord read(const fs::path& url) { return LegacyRecordCodec::read(url, *disk); }
};

TEST_F(RecoveryTest, ARecordThatNeverStartedIsKeptAndTheLibraryLeftAlone) {
    const ChangeRecord record = left({"a.md", "b.md"}, 0, Status::intent);
    recover();

    EXPECT_FALSE(fs::exists(in("active", record.id)));
    const ChangeRecord kept = read(in("history", record.id));
    EXPECT_EQ(kept.status, Status::kept);
    EXPECT_EQ(kept.failure, "未开始，保持现状");
    ASSERT_TRUE(kept.resolution);
    EXPECT_EQ(kept.resolution->action, Action::keep);
    EXPECT_EQ(kept.resolution->reason, "未开始，保持现状");
    EXPECT_TRUE(kept.resolution->automatic);
    EXPECT_TRUE(kept.finishedAt);
    EXPECT_TRUE(fs::is_empty(library));
    EXPECT_TRUE(state().prepared);
}

TEST_F(RecoveryTest, ARunningRecordResumesItsRunningStepAndRunsTheRest) {
    const ChangeRecord record = left({"1.md", "2.md", "3.md", "4.md"}, 2);
    // The third step had written its file when the process died.
    writeFile(library / "3.md", "3.md");
    recover();

    const ChangeRecord finished = read(in("history", record.id));
    EXPECT_EQ(finished.status, Status::completed);
    EXPECT_EQ(finished.cursor, 4);
    for (const ChangeStep& step : finished.steps)
        EXPECT_EQ(step.status, StepStatus::done) << step.index;
    for (const char* name : {"1.md", "2.md", "3.md", "4.md"})
        EXPECT_EQ(readFile(library / name), name);
    EXPECT_FALSE(fs::exists(in("active", record.id)));
}

TEST_F(RecoveryTest, FinishedRecordsAreArchivedWithoutRunningAnyStepAgain) {
    for (const Status status :
         {Status::completed, Status::kept, Status::rolledBack, Status::undone}) {
        SCOPED_TRACE(std::string(ChangeRecord::rawValue(status)));
        ChangeRecord record = left({"done.md"}, 1, status);
        // Changed since the step ran: a step run again would write it back.
        writeFile(library / "done.md", "edited later");
        {
            auto held = journal->enter();
            journal->abandonWriter(held);
        }
        recover();
        EXPECT_EQ(read(in("history", record.id)).status, status);
        EXPECT_FALSE(fs::exists(in("active", record.id)));
        EXPECT_EQ(readFile(library / "done.md"), "edited later");
    }
}

TEST_F(RecoveryTest, AParkedRecordGoesBackToAttentionUnchanged) {
    state().autoSettle = false;
    ChangeRecord record = left({"p.md"}, 0);
    record.status = Status::attention;
    record.attention = ChangeAttention(record.id, record.title, "问题", {Action::keep});
    {
        auto held = journal->enter();
        journal->save(held, record, JournalFile::Durability::full);
    }
    const std::string before = readFile(in("active", record.id));
    recover();
    EXPECT_FALSE(fs::exists(in("active", record.id)));
    EXPECT_EQ(readFile(in("attention", record.id)), before);
    EXPECT_FALSE(fs::exists(library / "p.md"));
}

TEST_F(RecoveryTest, AnInterruptedRollbackIsParkedWithContinueAndKeep) {
    state().autoSettle = false;
    ChangeRecord record = left({"r.md"}, 0);
    record.rollbackCursor = -1;
    {
        auto held = journal->enter();
        journal->save(held, record, JournalFile::Durability::full);
    }
    recover();
    const ChangeRecord parked = read(in("attention", record.id));
    EXPECT_EQ(parked.status, Status::attention);
    ASSERT_TRUE(parked.attention);
    EXPECT_EQ(parked.attention->message,
              "上次「" + record.title + "」未能完成：旧版撤回曾中断，保留当前内容位置");
    EXPECT_EQ(parked.attention->actions, (std::vector<Action>{Action::continue_, Action::keep}));
    EXPECT_FALSE(fs::exists(library / "r.md"));
}

TEST_F(RecoveryTest, TheSettlingPassTakesUpWhatRecoveryParked) {
    ChangeRecord record = left({"r.md"}, 0);
    record.rollbackCursor = -1;
    {
        auto held = journal->enter();
        journal->save(held, record, JournalFile::Durability::full);
    }
    recover();
    EXPECT_FALSE(fs::exists(in("attention", record.id)));
    const ChangeRecord kept = read(in("history", record.id));
    EXPECT_EQ(kept.status, Status::kept);
    EXPECT_EQ(kept.resolution->reason,
              "自动保持现状：无法安全继续（旧版撤回曾中断，保留当前内容位置）");
}

TEST_F(RecoveryTest, ARecordThatCannotGoOnIsParkedAndTheNextOneRecovered) {
    state().autoSettle = false;
    ChangeRecord foreign = left({"f.md"}, 0, Status::running, 1);
    foreign.library.fileRoot = (dir / "Elsewhere").string();
    {
        auto held = journal->enter();
        journal->save(held, foreign, JournalFile::Durability::full);
    }
    const ChangeRecord next = left({"n.md"}, 0, Status::running, 2);
    writeFile(journalFolder() / "active" / (base::Uuid::random().uuidString() + ".json"),
              "not a record");
    recover();

    const ChangeRecord parked = read(in("attention", foreign.id));
    EXPECT_EQ(parked.attention->actions, (std::vector<Action>{Action::continue_, Action::keep}));
    EXPECT_TRUE(parked.attention->message.starts_with("上次「整理」未能完成："));
    EXPECT_EQ(read(in("history", next.id)).status, Status::completed);
    EXPECT_EQ(readFile(library / "n.md"), "n.md");
    EXPECT_FALSE(fs::exists(library / "f.md"));
    // The damaged file waits under "attention/" for the user beside the parked record.
    auto held = journal->enter();
    EXPECT_EQ(journal->records(held, "attention").size(), 2u);
    EXPECT_TRUE(journal->records(held, "active").empty());
}

TEST_F(RecoveryTest, AnUndoRecordIsRetired) {
    const ChangeRecord record = left({"u.md"}, 1, Status::running);
    // As older versions wrote it: today's writer spells the kind "fileArea".
    std::string text = readFile(in("active", record.id));
    const std::string kind = "\"kind\":\"organize\"";
    ASSERT_NE(text.find(kind), std::string::npos);
    text.replace(text.find(kind), kind.size(), "\"kind\":\"undo\"");
    writeFile(in("active", record.id), text);
    recover();
    const ChangeRecord retired = read(in("history", record.id));
    EXPECT_EQ(retired.status, Status::kept);
    ASSERT_TRUE(retired.resolution);
    EXPECT_EQ(retired.resolution->reason, ChangeJournal::retiredUndoReason);
}

TEST_F(RecoveryTest, RecoveryRunsOncePerLock) {
    recover();
    ASSERT_TRUE(state().prepared);
    const ChangeRecord record = left({"late.md"}, 0, Status::intent);
    recover();
    EXPECT_TRUE(fs::exists(in("active", record.id)));

    // A new lock recovers again.
    {
        auto held = journal->enter();
        journal->abandonWriter(held);
    }
    recover();
    EXPECT_FALSE(fs::exists(in("active", record.id)));
    EXPECT_EQ(read(in("history", record.id)).status, Status::kept);
}

TEST_F(RecoveryTest, ABusyLockRefusesAndTouchesNothing) {
    const ChangeRecord record = left({"b.md"}, 0);
    std::unique_ptr<ChangeJournal> other = make();
    {
        auto held = other->enter();
        other->acquireWriter(held);
    }
    EXPECT_EQ(errorOf<JournalError>([&] { recover(); }), JournalError::busy());
    EXPECT_TRUE(fs::exists(in("active", record.id)));
    EXPECT_FALSE(state().prepared);
    EXPECT_FALSE(fs::exists(library / "b.md"));
}

TEST_F(RecoveryTest, AnAbortLetsGoOfTheLockAndTheNextCallRecoversEverything) {
    const ChangeRecord record = left({"1.md", "2.md", "3.md"}, 0);
    {
        auto held = journal->enter();
        journal->state(held).lastSequence = 7;
    }
    journal->testHooks()->setHandler([](const Point& point) {
        if (point == Point::done(1)) throw JournalAbort();
    });
    EXPECT_THROW(recover(), JournalAbort);
    EXPECT_EQ(state().lockFD, -1);
    EXPECT_FALSE(state().prepared);
    EXPECT_FALSE(state().lastSequence);
    EXPECT_TRUE(lockFree(journalFolder() / ".lock"));
    EXPECT_EQ(read(in("active", record.id)).cursor, 2);

    journal->testHooks()->setHandler({});
    recover();
    EXPECT_TRUE(state().prepared);
    EXPECT_EQ(read(in("history", record.id)).status, Status::completed);
    EXPECT_EQ(readFile(library / "3.md"), "3.md");
}

TEST_F(RecoveryTest, AFailureToParkEndsRecoveryWhichStartsOverNextTime) {
    const ChangeRecord record = left({"x.md"}, 0);
    // No record file can be replaced: neither the finished record nor its parked form.
    disk->setHook([](const velto::test::FsCallInfo& info) -> long {
        return info.call == velto::test::FsCall::renameat2 ? -EIO : 0;
    });
    EXPECT_ANY_THROW(recover());
    disk->setHook({});
    EXPECT_FALSE(state().prepared);
    EXPECT_TRUE(fs::exists(in("active", record.id)));
    recover();
    EXPECT_TRUE(state().prepared);
    EXPECT_EQ(read(in("history", record.id)).status, Status::completed);
}

}  // namespace
}  // namespace velto::core::recovery
