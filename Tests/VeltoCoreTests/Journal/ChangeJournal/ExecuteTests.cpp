#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Error.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::executing {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;
using Action = ChangeAttentionAction;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

// A failure with a text of its own for the user.
class Refusal : public base::Error {
public:
    explicit Refusal(std::string text) : base::Error("refusal"), text_(std::move(text)) {}
    std::string userMessage() const override { return text_; }

private:
    std::string text_;
};

bool lockFree(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class ExecuteTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A planned change of `operations` in the fixture's library, nothing of it run.
    ChangeRecord planned(const std::vector<JournalOperation>& operations,
                         ChangeKind kind = ChangeKind::organize) const {
        std::vector<ChangeStep> steps;
        for (const JournalOperation& op : operations)
            steps.push_back(test::stepOf(op, StepStatus::pending));
        ChangeRecord record = test::recordOf(std::move(steps));
        record.kind = kind;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        return record;
    }

    ChangeRecord execute(ChangeJournal& which, const ChangeRecord& record,
                         const ChangeJournal::Validating& validating = {}) {
        auto held = which.enter();
        return which.executeRecord(held, record.id, record.kind, {}, validating,
                                   [&](ChangeJournal::Held&) { return record; });
    }
    ChangeRecord execute(const ChangeRecord& record,
                         const ChangeJournal::Validating& validating = {}) {
        return execute(*journal, record, validating);
    }

    ChangeJournal::State& state(ChangeJournal& which) {
        auto held = which.enter();
        return which.state(held);
    }
    ChangeJournal::State& state() { return state(*journal); }

    fs::path in(const char* folder, const base::Uuid& id) {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }
    ChangeRecord read(const fs::path& url) { return LegacyRecordCodec::read(url, *disk); }
    std::size_t count(const char* folder) {
        auto held = journal->enter();
        return journal->records(held, folder).size();
    }
};

TEST_F(ExecuteTest, APlannedChangeRunsOverRealFilesIntoTheHistory) {
    writeFile(library / "a.md", "a");
    writeFile(library / "old.md", "old");
    writeFile(library / "far.md", "far");
    const std::string large(JournalPlan::kInlineLimit + 10, 'L');
    writeFile(dir / "src" / "large.bin", large);
    writeFile(dir / "src" / "sub" / "small.txt", "small");

    ChangeRecord base = planned({});
    base.title = "整理资料";
    // The trash step as the planner stages it is out of this plan's reach; a plain one is
    // part of the planned state all the same.
    JournalOperation trash = test::operation(Kind::trash, library / "old.md");
    trash.identity = JournalIdentity::read(library / "old.md", *disk);
    base.steps.push_back(test::stepOf(trash, StepStatus::pending));
    // Copied out of the library into a folder the change may act in.
    base.accessRoots = std::vector<std::string>{(dir / "outside").string()};
    fs::create_directories(dir / "outside");
    JournalPlan plan(base, StoreFiles::open(layout, storage::StorageEnvironment::system(disk)));
    plan.move(library / "a.md", library / "b.md");
    plan.write(library / "new.md", std::vector<std::uint8_t>{'n', 'e', 'w'});
    plan.copy(dir / "src", library / "copied");
    plan.transfer(library / "far.md", dir / "outside" / "far.md", true);
    ASSERT_FALSE(plan.fileBodies().empty());

    ChangeRecord finished;
    {
        auto held = journal->enter();
        finished = journal->executeJournalPlan(held, plan);
    }

    EXPECT_EQ(finished.status, Status::completed);
    EXPECT_EQ(finished.sequence, 1);
    EXPECT_EQ(finished.cursor, static_cast<std::int64_t>(finished.steps.size()));
    EXPECT_TRUE(finished.finishedAt);
    const ChangeRecord archived = read(in("history", finished.id));
    EXPECT_EQ(archived.status, Status::completed);
    EXPECT_EQ(archived.sequence, 1);
    EXPECT_EQ(archived.steps.size(), finished.steps.size());
    EXPECT_EQ(count("active"), 0u);
    EXPECT_FALSE(fs::exists(library / "a.md"));
    EXPECT_EQ(readFile(library / "b.md"), "a");
    EXPECT_EQ(readFile(library / "new.md"), "new");
    EXPECT_EQ(readFile(library / "copied" / "large.bin"), large);
    EXPECT_EQ(readFile(library / "copied" / "sub" / "small.txt"), "small");
    EXPECT_EQ(readFile(dir / "outside" / "far.md"), "far");
    EXPECT_FALSE(fs::exists(library / "far.md"));
    EXPECT_FALSE(fs::exists(library / "old.md"));
    EXPECT_EQ(readFile(dir / "trash" / "files" / "old.md"), "old");
    EXPECT_FALSE(journal->progress().current());
}

// A copy forced inside the library (a folder and a file) stages beside its destination; the
// staging folder lies in the library, so the record needs no access root for it and runs.
TEST_F(ExecuteTest, AForcedTransferInsideTheLibraryRuns) {
    writeFile(library / "folder" / "x.md", "x");
    writeFile(library / "file.md", "f");
    JournalPlan plan(planned({}),
                     StoreFiles::open(layout, storage::StorageEnvironment::system(disk)));
    plan.transfer(library / "folder", library / "moved" / "folder", true);
    plan.transfer(library / "file.md", library / "moved" / "file.md", true);

    ChangeRecord finished;
    {
        auto held = journal->enter();
        finished = journal->executeJournalPlan(held, plan);
    }
    EXPECT_EQ(finished.status, Status::completed);
    EXPECT_FALSE(finished.accessRoots);
    EXPECT_EQ(readFile(library / "moved" / "folder" / "x.md"), "x");
    EXPECT_EQ(readFile(library / "moved" / "file.md"), "f");
    EXPECT_FALSE(fs::exists(library / "folder"));
    EXPECT_FALSE(fs::exists(library / "file.md"));
    EXPECT_FALSE(fs::exists(library / "moved" / "folder" / ".velto-complete"));
}

TEST_F(ExecuteTest, SequenceNumbersCountOnAndRestartFromTheHistoryAfterAnAbort) {
    EXPECT_EQ(execute(planned({test::writing(library / "1.md", "1")})).sequence, 1);
    // Not read again while the counter lives.
    ChangeRecord foreign = planned({});
    foreign.sequence = 40;
    foreign.status = Status::completed;
    foreign.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    foreign.updatedAt = foreign.createdAt;
    foreign.finishedAt = foreign.createdAt;
    foreign.library.fileRoot = library.string();
    writeFile(in("history", foreign.id), LegacyRecordCodec::encode(foreign));
    EXPECT_EQ(execute(planned({test::writing(library / "2.md", "2")})).sequence, 2);
    EXPECT_EQ(state().retainedCount, 2);

    journal->testHooks()->setHandler([](const Point& point) {
        if (point == Point::intent()) throw JournalAbort();
    });
    EXPECT_THROW(execute(planned({test::writing(library / "3.md", "3")})), JournalAbort);
    journal->testHooks()->setHandler({});
    EXPECT_FALSE(state().lastSequence);
    // The aborted record (never started) is kept by the recovery, unnumbered anew.
    EXPECT_EQ(execute(planned({test::writing(library / "4.md", "4")})).sequence, 41);
    EXPECT_FALSE(fs::exists(library / "3.md"));
}

TEST_F(ExecuteTest, AParkedRecordRefusesANewChangeWithItsId) {
    state().autoSettle = false;
    ChangeRecord stuck = planned({test::writing(library / "s.md", "s")});
    {
        auto held = journal->enter();
        journal->save(held, stuck, JournalFile::Durability::full);
        journal->stop(held, stuck, JournalError::conflict(library / "s.md"), true);
    }
    const ChangeRecord change = planned({test::writing(library / "n.md", "n")});
    bool prepared = false;
    EXPECT_EQ(errorOf<JournalError>([&] {
                  auto held = journal->enter();
                  journal->executeRecord(held, change.id, change.kind, {}, {},
                                         [&](ChangeJournal::Held&) {
                                             prepared = true;
                                             return change;
                                         });
              }),
              JournalError::attention(change.id));
    EXPECT_FALSE(prepared);
    EXPECT_EQ(count("active"), 0u);
    EXPECT_FALSE(fs::exists(in("history", change.id)));
    EXPECT_FALSE(fs::exists(library / "n.md"));
    EXPECT_FALSE(journal->progress().current());
}

TEST_F(ExecuteTest, RecordsThatMayNotRunAreRefusedBeforeAnythingIsWritten) {
    ChangeRecord undo = planned({test::writing(library / "u.md", "u")}, ChangeKind::undo);
    const auto undoError = errorOf<JournalError>([&] { execute(undo); });
    ASSERT_TRUE(undoError);
    EXPECT_EQ(undoError->kind(), JournalError::Kind::invalidRecord);

    ChangeRecord other = planned({test::writing(library / "o.md", "o")});
    other.library.fileRoot = (dir / "Other").string();
    const auto otherError = errorOf<JournalError>([&] { execute(other); });
    ASSERT_TRUE(otherError);
    EXPECT_EQ(otherError->kind(), JournalError::Kind::invalidRecord);

    EXPECT_EQ(count("active"), 0u);
    EXPECT_EQ(count("history"), 0u);
    EXPECT_FALSE(fs::exists(library / "u.md"));
    EXPECT_FALSE(fs::exists(library / "o.md"));
}

TEST_F(ExecuteTest, ALibraryRootSpelledThroughPrivateIsThisLibrary) {
    const std::string root = library.string();
    if (!root.starts_with("/tmp/") && !root.starts_with("/var/"))
        GTEST_SKIP() << "the temporary folder lies outside /tmp and /var";
    ChangeRecord record = planned({test::writing(library / "p.md", "p")});
    record.library.fileRoot = "/private" + root;
    const ChangeRecord finished = execute(record);
    EXPECT_EQ(finished.library.fileRoot, journal->paths().root.url().string());
    EXPECT_EQ(readFile(library / "p.md"), "p");
}

TEST_F(ExecuteTest, AnImportRunsOncePerId) {
    const ChangeRecord first = planned({test::writing(library / "i.md", "i")}, ChangeKind::import);
    execute(first);
    EXPECT_EQ(errorOf<LibrarySessionError>([&] { execute(first); }),
              LibrarySessionError::alreadySubmitted(first.id));

    for (const char* folder : {"active", "attention"}) {
        SCOPED_TRACE(folder);
        const ChangeRecord again =
            planned({test::writing(library / "j.md", "j")}, ChangeKind::import);
        writeFile(in(folder, again.id), "{}");
        EXPECT_EQ(errorOf<LibrarySessionError>([&] { execute(again); }),
                  LibrarySessionError::alreadySubmitted(again.id));
        fs::remove(in(folder, again.id));
        EXPECT_FALSE(fs::exists(library / "j.md"));
    }
}

TEST_F(ExecuteTest, AFailedLastCheckWithEveryEffectOnDiskStillCompletes) {
    const ChangeRecord record = planned({test::writing(library / "v.md", "v")});
    const ChangeRecord finished =
        execute(record, [](const ChangeRecord&) { throw Refusal("核对失败"); });
    EXPECT_EQ(finished.status, Status::completed);
    ASSERT_TRUE(finished.resolution);
    EXPECT_EQ(finished.resolution->action, Action::continue_);
    EXPECT_EQ(finished.resolution->reason, "改动已完成，收尾检查提示：核对失败");
    EXPECT_TRUE(finished.resolution->automatic);
    EXPECT_EQ(finished.failure, "核对失败");
    EXPECT_EQ(read(in("history", record.id)).status, Status::completed);
}

TEST_F(ExecuteTest, AFailedLastCheckWithoutItsEffectsIsStoppedWithKeepAlone) {
    writeFile(library / "t.md", "t");
    JournalOperation trash = test::operation(Kind::trash, library / "t.md");
    trash.identity = JournalIdentity::read(library / "t.md", *disk);
    struct Case {
        const char* name;
        ChangeRecord record;
        std::function<void()> undoing;
    };
    const fs::path written = library / "w.md";
    const Case cases[] = {
        {"a written file gone again", planned({test::writing(written, "w")}),
         [&] { fs::remove(written); }},
        {"a trash step", planned({trash}), [] {}},
    };
    state().autoSettle = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = errorOf<ChangeInterruption>([&] {
            execute(c.record, [&](const ChangeRecord&) {
                c.undoing();
                throw Refusal("核对失败");
            });
        });
        ASSERT_TRUE(error);
        const ChangeRecord parked = read(in("attention", c.record.id));
        EXPECT_EQ(parked.attention->actions, std::vector<Action>{Action::keep});
        EXPECT_EQ(parked.attention->message, "上次「整理」未能完成：核对失败");
        auto held = journal->enter();
        EXPECT_EQ(*error, journal->interruption(held, parked));
        (void)journal->resolve(held, parked.id, Action::keep, std::nullopt);
    }
}

TEST_F(ExecuteTest, SettlingKeepsWhatCannotBeCompletedAndReportsIt) {
    const fs::path written = library / "k.md";
    const ChangeRecord record = planned({test::writing(written, "k")});
    const auto error = errorOf<ChangeInterruption>([&] {
        execute(record, [&](const ChangeRecord&) {
            fs::remove(written);
            throw Refusal("核对失败");
        });
    });
    ASSERT_TRUE(error);
    const ChangeRecord kept = read(in("history", record.id));
    EXPECT_EQ(kept.status, Status::kept);
    auto held = journal->enter();
    EXPECT_EQ(*error, journal->interruption(held, kept));
}

TEST_F(ExecuteTest, AFailureBeforeAnyStepIsReportedAsItselfAfterOneAsAnInterruption) {
    state().autoSettle = false;
    // A legacy file that is not the one adopted stops the change before its first step.
    writeFile(library / "legacy.json", "changed");
    ChangeRecord early = planned({test::writing(library / "e.md", "e")});
    early.legacyAdoptionFile = (library / "legacy.json").string();
    early.legacyAdoptionHash = storage::ContentHash::sha256(std::string_view("adopted"));
    EXPECT_EQ(errorOf<JournalError>([&] { execute(early); }),
              JournalError::conflict(library / "legacy.json"));
    EXPECT_EQ(read(in("attention", early.id)).attention->actions,
              (std::vector<Action>{Action::continue_, Action::keep}));
    {
        auto held = journal->enter();
        (void)journal->resolve(held, early.id, Action::keep, std::nullopt);
    }

    // The second step finds a folder where it is to write a file.
    fs::create_directories(library / "late.md");
    const ChangeRecord late = planned(
        {test::writing(library / "first.md", "1"), test::writing(library / "late.md", "2")});
    const auto interruption = errorOf<ChangeInterruption>([&] { execute(late); });
    ASSERT_TRUE(interruption);
    const ChangeRecord parked = read(in("attention", late.id));
    EXPECT_EQ(parked.steps[0].status, StepStatus::done);
    auto held = journal->enter();
    EXPECT_EQ(*interruption, journal->interruption(held, parked));
}

TEST_F(ExecuteTest, AFinishThatFailsAfterCompletionSaysTheChangeIsDone) {
    journal->testHooks()->setHandler([](const Point& point) {
        if (point == Point::completed()) throw Refusal("磁盘已满");
    });
    ChangeRecord record = planned({test::writing(library / "f.md", "f")});
    record.title = "写入笔记";
    const auto error = errorOf<ChangeInterruption>([&] { execute(record); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(),
              "「写入笔记」改动已完成，但收尾记录未能保存。请勿重复执行；磁盘已满");
    EXPECT_FALSE(state().prepared);
    EXPECT_EQ(read(in("active", record.id)).status, Status::completed);
    EXPECT_EQ(readFile(library / "f.md"), "f");

    // The next change recovers first and archives it without writing again.
    journal->testHooks()->setHandler({});
    writeFile(library / "f.md", "edited");
    execute(planned({}));
    EXPECT_EQ(read(in("history", record.id)).status, Status::completed);
    EXPECT_EQ(readFile(library / "f.md"), "edited");
}

TEST_F(ExecuteTest, AnAbortAtAnyPointLeavesTheRecordForTheNextJournalToRecover) {
    struct Case {
        const char* name;
        std::function<void(ChangeJournal&)> arm;
        Status recovered;
    };
    const auto at = [](Point target) {
        return [target](ChangeJournal& which) {
            which.testHooks()->setHandler([target](const Point& point) {
                if (point == target) throw JournalAbort();
            });
        };
    };
    const std::vector<Case> cases = {
        {"intent", at(Point::intent()), Status::kept},
        {"started 0", at(Point::started(0)), Status::completed},
        {"mutation 0", at(Point::mutation(0)), Status::completed},
        {"done 0", at(Point::done(0)), Status::completed},
        {"started 1", at(Point::started(1)), Status::completed},
        {"mutation 1", at(Point::mutation(1)), Status::completed},
        {"done 1", at(Point::done(1)), Status::completed},
        {"validation",
         [](ChangeJournal& which) {
             which.testHooks()->setValidation([](const ChangeRecord&) { throw JournalAbort(); });
         },
         Status::completed},
        {"completed", at(Point::completed()), Status::completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::JournalFixture f;
        ChangeRecord record;
        std::vector<ChangeStep> steps{
            test::stepOf(test::writing(f.library / "1.md", "1"), StepStatus::pending),
            test::stepOf(test::writing(f.library / "2.md", "2"), StepStatus::pending)};
        record = test::recordOf(std::move(steps));
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = f.library.string();

        c.arm(*f.journal);
        EXPECT_THROW(execute(*f.journal, record), JournalAbort);
        EXPECT_EQ(state(*f.journal).lockFD, -1);
        EXPECT_FALSE(state(*f.journal).prepared);
        EXPECT_FALSE(state(*f.journal).lastSequence);
        EXPECT_TRUE(lockFree(f.journalFolder() / ".lock"));
        EXPECT_TRUE(
            fs::exists(f.journalFolder() / "active" / LegacyRecordCodec::fileName(record.id)));
        EXPECT_FALSE(f.journal->progress().current());

        std::unique_ptr<ChangeJournal> next = f.make();
        ChangeRecord later = record;
        later.id = base::Uuid::random();
        later.steps = {test::stepOf(test::writing(f.library / "3.md", "3"), StepStatus::pending)};
        EXPECT_EQ(execute(*next, later).status, Status::completed);
        const ChangeRecord recovered = LegacyRecordCodec::read(
            f.journalFolder() / "history" / LegacyRecordCodec::fileName(record.id), *f.disk);
        EXPECT_EQ(recovered.status, c.recovered);
        if (c.recovered == Status::completed) {
            EXPECT_EQ(readFile(f.library / "1.md"), "1");
            EXPECT_EQ(readFile(f.library / "2.md"), "2");
        } else {
            EXPECT_FALSE(fs::exists(f.library / "1.md"));
        }
    }
}

}  // namespace
}  // namespace velto::core::executing
