#include <gtest/gtest.h>

#include <fmt/format.h>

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
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/ParkedRecords.hpp"

namespace velto::core::settling {
namespace {

namespace fs = std::filesystem;
using Action = ChangeAttentionAction;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;

constexpr const char* kRollbackStopped = "旧版撤回曾中断，保留当前内容位置";

class SettlingTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A parked change that writes `name`; `n` picks its place in the order of the files.
    ChangeRecord parked(const std::string& name, bool canContinue = true, int n = 0) {
        ChangeRecord record = test::stopped(*this, {test::writing(library / name, name)}, 0);
        if (n > 0) record.id = *base::Uuid::parse(fmt::format("00000000-0000-0000-0000-{:012}", n));
        return test::park(*this, std::move(record), canContinue);
    }
    // The same, whose continuation stops at once after it was taken up.
    ChangeRecord stuck(const std::string& name, bool canContinue = true, int n = 0) {
        ChangeRecord record = test::stopped(*this, {test::writing(library / name, name)}, 0);
        if (n > 0) record.id = *base::Uuid::parse(fmt::format("00000000-0000-0000-0000-{:012}", n));
        record.rollbackCursor = -1;
        return test::park(*this, std::move(record), canContinue);
    }

    fs::path in(const char* folder, const base::Uuid& id) {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }
    ChangeRecord read(const fs::path& url) { return LegacyRecordCodec::read(url, *disk); }
    void rewrite(const ChangeRecord& record) {
        velto::test::writeFile(in("attention", record.id), LegacyRecordCodec::encode(record));
    }

    std::optional<ChangeRecord> settle(const base::Uuid& id) {
        auto held = journal->enter();
        return journal->settle(held, id);
    }
    void settleAll() {
        auto held = journal->enter();
        journal->settleAttentions(held);
    }

    static LibraryMove libraryMove(const fs::path& dir, const fs::path& library) {
        return LibraryMove{base::Uuid::random(), dir / "Old",         library,
                           dir / "s1",           dir / "s2",          dir / "settings.json",
                           std::nullopt,         dir / "locator.json"};
    }
};

TEST_F(SettlingTest, AChangeThatCanGoOnIsCarriedToItsEnd) {
    const ChangeRecord record = parked("a.md");
    const std::optional<ChangeRecord> settled = settle(record.id);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, Status::completed);
    EXPECT_EQ(settled->resolution->action, Action::continue_);
    EXPECT_TRUE(settled->resolution->automatic);
    EXPECT_EQ(settled->resolution->reason, "自动继续（" + record.attention->message + "）");
    EXPECT_EQ(velto::test::readFile(library / "a.md"), "a.md");
    EXPECT_EQ(read(in("history", record.id)).status, Status::completed);
    EXPECT_FALSE(fs::exists(in("attention", record.id)));
}

TEST_F(SettlingTest, WhatCannotGoOnIsKeptWithTheReasonWhy) {
    const ChangeRecord failing = stuck("f.md");
    const ChangeRecord keepOnly = parked("k.md", false);
    struct Case {
        const char* name;
        base::Uuid id;
        std::string reason;
    };
    const Case cases[] = {
        {"a continuation that failed", failing.id,
         std::string("自动保持现状：无法安全继续（") + kRollbackStopped + "）"},
        // Never tried: its question does not offer it.
        {"a question that only keeps", keepOnly.id,
         "自动保持现状：无法安全继续（" + keepOnly.attention->message + "）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ChangeRecord> settled = settle(c.id);
        ASSERT_TRUE(settled);
        EXPECT_EQ(settled->status, Status::kept);
        EXPECT_EQ(settled->resolution->action, Action::keep);
        EXPECT_TRUE(settled->resolution->automatic);
        EXPECT_EQ(settled->resolution->reason, c.reason);
        EXPECT_EQ(settled->failure, c.reason);
        EXPECT_EQ(read(in("history", c.id)).status, Status::kept);
        EXPECT_FALSE(fs::exists(in("attention", c.id)));
    }
    EXPECT_FALSE(fs::exists(library / "f.md"));
    EXPECT_FALSE(fs::exists(library / "k.md"));
}

TEST_F(SettlingTest, RecordsThatCannotBeKeptStayParked) {
    // A continuation refused before it was taken up leaves a question that only continues.
    ChangeRecord continueOnly = parked("c.md");
    continueOnly.attention->actions = {Action::continue_};
    continueOnly.library.fileRoot = (dir / "Elsewhere").string();
    rewrite(continueOnly);
    ChangeRecord silent = parked("s.md");
    silent.attention.reset();
    rewrite(silent);

    for (const ChangeRecord* record : {&continueOnly, &silent}) {
        const std::string before = velto::test::readFile(in("attention", record->id));
        const auto error = velto::test::errorOf<JournalError>([&] { settle(record->id); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
        EXPECT_EQ(velto::test::readFile(in("attention", record->id)), before);
    }

    ChangeRecord stuckMove = stuck("m.md");
    stuckMove.kind = ChangeKind::libraryMove;
    stuckMove.libraryMove = libraryMove(dir, library);
    rewrite(stuckMove);
    ChangeRecord keptMove = parked("n.md", false);
    keptMove.kind = ChangeKind::libraryMove;
    keptMove.libraryMove = libraryMove(dir, library);
    rewrite(keptMove);
    for (const ChangeRecord* record : {&stuckMove, &keptMove}) {
        EXPECT_EQ(settle(record->id), std::nullopt);
        EXPECT_EQ(read(in("attention", record->id)).status, Status::attention);
    }
    EXPECT_EQ(read(in("attention", stuckMove.id)).attention->message,
              std::string("上次「整理」未能完成：") + kRollbackStopped);
    EXPECT_FALSE(fs::exists(journalFolder() / "history"));
}

TEST_F(SettlingTest, TurnedOffNothingIsReadOrChanged) {
    const ChangeRecord record = parked("a.md", false);
    {
        auto held = journal->enter();
        journal->state(held).autoSettle = false;
    }
    const std::string before = velto::test::readFile(in("attention", record.id));
    EXPECT_EQ(settle(base::Uuid::random()), std::nullopt);
    EXPECT_EQ(settle(record.id), std::nullopt);
    settleAll();
    EXPECT_EQ(velto::test::readFile(in("attention", record.id)), before);
    EXPECT_FALSE(fs::exists(journalFolder() / "history"));
}

TEST_F(SettlingTest, ThePassLogsWhatItCannotSettleAndGoesOn) {
    ChangeRecord silent = parked("s.md", true, 1);
    silent.attention.reset();
    rewrite(silent);
    const ChangeRecord keepOnly = parked("k.md", false, 2);
    velto::test::writeFile(journalFolder() / "attention" / "notes.json", "no record");

    base::ScopedLogCapture log;
    settleAll();
    std::vector<std::string> messages;
    for (const base::LogRecord& entry : log.records()) {
        if (entry.category == "Journal") messages.push_back(entry.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"自动处理变动 " + silent.id.uuidString() +
                                                  " 失败：变动进度表无法读取，请保留记录并检查"}));
    EXPECT_EQ(read(in("history", keepOnly.id)).status, Status::kept);
    EXPECT_TRUE(fs::exists(in("attention", silent.id)));
    EXPECT_EQ(velto::test::readFile(journalFolder() / "attention" / "notes.json"), "no record");
}

TEST_F(SettlingTest, AnAbortEndsThePass) {
    const ChangeRecord first = parked("a.md", true, 1);
    const ChangeRecord second = parked("b.md", false, 2);
    journal->testHooks()->setHandler([](const Point& point) {
        if (point == Point::started(0)) throw JournalAbort();
    });
    base::ScopedLogCapture log;
    EXPECT_THROW(settleAll(), JournalAbort);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(read(in("active", first.id)).status, Status::running);
    EXPECT_EQ(read(in("attention", second.id)).status, Status::attention);
    EXPECT_FALSE(fs::exists(journalFolder() / "history"));
}

TEST_F(SettlingTest, AStandInForADamagedRecordWaitsForTheUser) {
    const base::Uuid id = base::Uuid::random();
    const fs::path damaged = journalFolder() / "active" / LegacyRecordCodec::fileName(id);
    velto::test::writeFile(damaged, "{\"id\": ");
    {
        auto held = journal->enter();
        EXPECT_EQ(journal->readRecoverable(held, damaged), std::nullopt);
    }
    const ChangeRecord placeholder = read(in("attention", id));
    EXPECT_TRUE(ChangeJournal::isDamagedRecordPlaceholder(placeholder));

    base::ScopedLogCapture log;
    settleAll();
    EXPECT_EQ(settle(id), std::nullopt);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(read(in("attention", id)), placeholder);
    EXPECT_FALSE(fs::exists(journalFolder() / "history"));

    // The user who looked keeps it as any other.
    {
        auto held = journal->enter();
        EXPECT_EQ(journal->resolve(held, id, Action::keep, std::nullopt).status, Status::kept);
    }
    EXPECT_FALSE(fs::exists(in("attention", id)));

    // Only that stand-in: an ordinary record that only keeps is no such thing.
    EXPECT_FALSE(ChangeJournal::isDamagedRecordPlaceholder(parked("k.md", false)));
}

}  // namespace
}  // namespace velto::core::settling
