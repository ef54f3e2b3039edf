#include <gtest/gtest.h>

#include <algorithm>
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
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/ParkedRecords.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::resolution {
namespace {

namespace fs = std::filesystem;
using Action = ChangeAttentionAction;
using Durability = JournalFile::Durability;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

class ResolutionTest : public ::testing::Test, protected test::JournalFixture {
protected:
    ChangeRecord stopped(const std::vector<JournalOperation>& operations, std::size_t done) {
        return test::stopped(*this, operations, done);
    }
    ChangeRecord park(ChangeRecord record, bool canContinue = true) {
        return test::park(*this, std::move(record), canContinue);
    }

    // A made folder and a file to write into it, the folder made already.
    ChangeRecord halfWritten() {
        fs::create_directories(library / "A");
        JournalOperation mkdir = test::operation(Kind::mkdir, library / "A" / "");
        return park(stopped({mkdir, test::writing(library / "A" / "note.md", "hello")}, 1));
    }

    ChangeRecord resolve(const base::Uuid& id, Action action,
                         std::optional<std::string> automatic = std::nullopt,
                         ChangeJournal* on = nullptr) {
        ChangeJournal& journal = on ? *on : *this->journal;
        auto held = journal.enter();
        return journal.resolve(held, id, action, automatic);
    }

    std::optional<JournalError> refusal(const base::Uuid& id, Action action) {
        return velto::test::errorOf<JournalError>([&] { resolve(id, action); });
    }

    std::vector<ChangeAttention> attentions() {
        auto held = journal->enter();
        return journal->attentions(held);
    }

    fs::path in(const char* folder, const base::Uuid& id) {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }
    ChangeRecord read(const fs::path& url) { return LegacyRecordCodec::read(url, *disk); }

    // A file staged for the trash as the planner stages it, and its trash step.
    JournalOperation staged(const base::Uuid& id, const std::string& name) {
        const fs::path path = library / ".velto" / "trash-staging" / id.uuidString() / "0" / name;
        velto::test::writeFile(path, "content of " + name);
        JournalOperation op = test::operation(Kind::trash, path);
        op.identity = JournalIdentity::read(path, *disk);
        return op;
    }
};

TEST_F(ResolutionTest, TheQuestionsOfParkedRecordsAreListedInTheOrderOfTheirFiles) {
    std::vector<ChangeRecord> parked;
    for (int i = 0; i < 3; ++i)
        parked.push_back(park(stopped({}, 0), i != 1));
    // A parked file without a question is no question.
    ChangeRecord silent = stopped({}, 0);
    silent.status = Status::attention;
    velto::test::writeFile(in("attention", silent.id), LegacyRecordCodec::encode(silent));
    std::ranges::sort(parked, {}, [](const ChangeRecord& r) { return r.id.uuidString(); });

    std::vector<ChangeAttention> expected;
    for (const ChangeRecord& record : parked)
        expected.push_back(*record.attention);
    EXPECT_EQ(attentions(), expected);

    // A damaged parked record fails the list instead of vanishing from it.
    velto::test::writeFile(
        journalFolder() / "attention" / "00000000-0000-0000-0000-000000000000.json", "{");
    EXPECT_ANY_THROW(attentions());
}

TEST_F(ResolutionTest, AnswersTheQuestionDoesNotAllowAreRefusedWithTheRecordLeftParked) {
    ChangeRecord both = park(stopped({}, 0), true);
    ChangeRecord keepOnly = park(stopped({}, 0), false);
    ChangeRecord move = stopped({}, 0);
    move.kind = ChangeKind::libraryMove;
    move.libraryMove = LibraryMove{base::Uuid::random(), dir / "Old",         library,
                                   dir / "s1",           dir / "s2",          dir / "settings.json",
                                   std::nullopt,         dir / "locator.json"};
    move = park(move, true);
    ChangeRecord silent = stopped({}, 0);
    silent.status = Status::attention;
    velto::test::writeFile(in("attention", silent.id), LegacyRecordCodec::encode(silent));

    struct Case {
        const char* name;
        base::Uuid id;
        Action action;
    };
    const Case cases[] = {
        {"a rollback", both.id, Action::rollback},
        {"a rollback of a record that keeps", keepOnly.id, Action::rollback},
        {"an answer not offered", keepOnly.id, Action::continue_},
        {"keeping a library move", move.id, Action::keep},
        {"a record without a question", silent.id, Action::keep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = velto::test::readFile(in("attention", c.id));
        const auto error = refusal(c.id, c.action);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
        EXPECT_EQ(velto::test::readFile(in("attention", c.id)), before);
        EXPECT_FALSE(fs::exists(in("active", c.id)));
    }
    EXPECT_FALSE(fs::exists(journalFolder() / "history"));
}

TEST_F(ResolutionTest, ContinuingRunsTheRestAndArchivesTheRecordAsTheUsersChoice) {
    const ChangeRecord parked = halfWritten();
    const PlanTime before = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    const ChangeRecord resolved = resolve(parked.id, Action::continue_);
    EXPECT_EQ(velto::test::readFile(library / "A" / "note.md"), "hello");
    EXPECT_EQ(resolved.status, Status::completed);
    EXPECT_EQ(resolved.cursor, 2);
    ASSERT_TRUE(resolved.resolution);
    EXPECT_EQ(resolved.resolution->action, Action::continue_);
    EXPECT_EQ(resolved.resolution->reason, "用户选择");
    EXPECT_FALSE(resolved.resolution->automatic);
    EXPECT_GE(resolved.resolution->at, before);
    EXPECT_FALSE(fs::exists(in("attention", parked.id)));
    EXPECT_FALSE(fs::exists(in("active", parked.id)));
    EXPECT_EQ(read(in("history", parked.id)).status, Status::completed);
    EXPECT_EQ(journal->progress().current(), std::nullopt);
    EXPECT_TRUE(attentions().empty());
}

TEST_F(ResolutionTest, KeepingSendsStagedItemsToTheTrashAndTellsWhereTheyWent) {
    const base::Uuid id = base::Uuid::random();
    ChangeRecord record =
        stopped({staged(id, "old.txt"), test::writing(library / "never.md", "x")}, 0);
    record.id = id;
    record = park(record);

    const ChangeRecord resolved = resolve(record.id, Action::keep, "自动保持");
    EXPECT_EQ(velto::test::readFile(dir / "trash" / "files" / "old.txt"), "content of old.txt");
    EXPECT_FALSE(fs::exists(library / "never.md"));
    // The empty staging folders went with the record.
    EXPECT_FALSE(fs::exists(library / ".velto" / "trash-staging" / record.id.uuidString()));
    EXPECT_EQ(resolved.status, Status::kept);
    ASSERT_TRUE(resolved.resolution);
    EXPECT_EQ(resolved.resolution->action, Action::keep);
    EXPECT_EQ(resolved.resolution->reason, "自动保持；「old.txt」已移到废纸篓");
    EXPECT_TRUE(resolved.resolution->automatic);
    EXPECT_EQ(resolved.failure, resolved.resolution->reason);
    const ChangeRecord archived = read(in("history", record.id));
    EXPECT_EQ(archived.status, Status::kept);
    EXPECT_EQ(archived.failure, "自动保持；「old.txt」已移到废纸篓");
    EXPECT_EQ(archived.steps[0].status, StepStatus::done);
    EXPECT_FALSE(fs::exists(in("attention", record.id)));
}

TEST_F(ResolutionTest, AContinuationThatCannotGoOnIsParkedAgainWithAFreshQuestion) {
    // An interrupted rollback of an older version.
    ChangeRecord rolling = stopped({test::writing(library / "r.md", "r")}, 0);
    rolling.rollbackCursor = -1;
    rolling = park(rolling);
    // An agent's change whose facts no longer hold.
    velto::test::writeFile(library / "fact.md", "changed");
    ChangeRecord agent = stopped({test::writing(library / "a.md", "a")}, 0);
    agent.initiator = ChangeInitiator::ai;
    ChangeRecord::Precondition fact;
    fact.filePath = (library / "fact.md").string();
    fact.sha256 = storage::ContentHash::sha256("as planned");
    agent.preconditions = {fact};
    agent = park(agent);

    const auto interruption =
        velto::test::errorOf<ChangeInterruption>([&] { resolve(rolling.id, Action::continue_); });
    ASSERT_TRUE(interruption);
    EXPECT_EQ(interruption->message(), "旧版撤回曾中断，保留当前内容位置");
    const auto conflict = refusal(agent.id, Action::continue_);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->kind(), JournalError::Kind::conflict);
    EXPECT_EQ(conflict->url(), journal->paths().root.url());

    struct Case {
        const ChangeRecord* record;
        std::string reason;
    };
    for (const Case& c : {Case{&rolling, "旧版撤回曾中断，保留当前内容位置"},
                          Case{&agent, JournalError::conflict(library).userMessage()}}) {
        const ChangeRecord again = read(in("attention", c.record->id));
        EXPECT_EQ(again.status, Status::attention);
        ASSERT_TRUE(again.attention);
        EXPECT_EQ(again.attention->message, "上次「整理」未能完成：" + c.reason);
        EXPECT_EQ(again.attention->actions, (std::vector<Action>{Action::continue_, Action::keep}));
        EXPECT_EQ(again.resolution->reason, "用户选择");
        EXPECT_FALSE(fs::exists(in("active", c.record->id)));
    }
    EXPECT_FALSE(fs::exists(library / "r.md"));
    EXPECT_FALSE(fs::exists(library / "a.md"));
    EXPECT_EQ(journal->progress().current(), std::nullopt);
}

TEST_F(ResolutionTest, ABusyJournalFolderIsRefusedBeforeAnythingIsRead) {
    const ChangeRecord parked = halfWritten();
    auto other = make();
    {
        auto held = other->enter();
        other->acquireWriter(held);
    }
    const auto busy = refusal(parked.id, Action::continue_);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind(), JournalError::Kind::busy);
    EXPECT_TRUE(fs::exists(in("attention", parked.id)));
    EXPECT_FALSE(fs::exists(library / "A" / "note.md"));

    other.reset();
    resolve(parked.id, Action::continue_);
    EXPECT_TRUE(fs::exists(library / "A" / "note.md"));
}

TEST_F(ResolutionTest, APausedLibraryAdmitsNoResolution) {
    const ChangeRecord parked = halfWritten();
    LibraryPause pause = journal->gate()->beginPause(LibraryGateSnapshot::Intent::startup());
    EXPECT_THROW(resolve(parked.id, Action::continue_), LibraryPaused);
    EXPECT_TRUE(fs::exists(in("attention", parked.id)));
    {
        auto held = journal->enter();
        EXPECT_EQ(journal->state(held).lockFD, -1);
    }
    pause.cancel();
    resolve(parked.id, Action::continue_);
    EXPECT_TRUE(fs::exists(library / "A" / "note.md"));
}

TEST_F(ResolutionTest, AnAbortLeavesTheRecordWhereItStoodAndLetsGoOfTheWriter) {
    const ChangeRecord parked = halfWritten();
    journal->testHooks()->setHandler([](const Point& point) {
        if (point == Point::started(1)) throw JournalAbort();
    });
    base::ScopedLogCapture log;
    EXPECT_THROW(resolve(parked.id, Action::continue_), JournalAbort);
    EXPECT_TRUE(log.records().empty());
    // Neither parked again nor run: recovery finds it running in "active/".
    EXPECT_FALSE(fs::exists(in("attention", parked.id)));
    EXPECT_EQ(read(in("active", parked.id)).status, Status::running);
    EXPECT_FALSE(fs::exists(library / "A" / "note.md"));
    EXPECT_EQ(journal->progress().current(), std::nullopt);
    {
        auto held = journal->enter();
        EXPECT_EQ(journal->state(held).lockFD, -1);
        EXPECT_FALSE(journal->state(held).prepared);
    }
    auto other = make();
    auto held = other->enter();
    EXPECT_NO_THROW(other->acquireWriter(held));
}

TEST_F(ResolutionTest, ARecordOfTheRetiredUndoIsRetiredWhateverTheAnswer) {
    ChangeRecord undo = stopped({test::writing(library / "u.md", "u")}, 0);
    undo = park(undo);
    // Only an older Velto wrote this kind; it is read, never written.
    std::string text = velto::test::readFile(in("attention", undo.id));
    const std::string kind = "\"organize\"";
    ASSERT_NE(text.find(kind), std::string::npos);
    text.replace(text.find(kind), kind.size(), "\"undo\"");
    velto::test::writeFile(in("attention", undo.id), text);
    ASSERT_EQ(read(in("attention", undo.id)).kind, ChangeKind::undo);
    const ChangeRecord retired = resolve(undo.id, Action::continue_);
    EXPECT_EQ(retired.kind, ChangeKind::fileArea);
    EXPECT_EQ(retired.status, Status::kept);
    EXPECT_EQ(retired.resolution->reason, ChangeJournal::retiredUndoReason);
    EXPECT_EQ(read(in("history", undo.id)).status, Status::kept);
    EXPECT_FALSE(fs::exists(in("attention", undo.id)));
    EXPECT_FALSE(fs::exists(library / "u.md"));
}

}  // namespace
}  // namespace velto::core::resolution
