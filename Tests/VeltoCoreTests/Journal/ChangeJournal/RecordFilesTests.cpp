#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::recordfiles {
namespace {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Kind = JournalOperation::Kind;

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return velto::test::errorOf<JournalError>(std::forward<Body>(body));
}

JournalContent inlineContent(const std::string& text) {
    return JournalContent{storage::ContentHash::sha256(text),
                          std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
}

ino_t inodeOf(const fs::path& url) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(url.c_str(), &status), 0) << url;
    return status.st_ino;
}

class RecordFilesTest : public ::testing::Test, protected test::JournalFixture {
protected:
    ChangeRecord record() {
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::rename;
        record.title = "重命名「笔记」";
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = journal->paths().root.url().string() + "/";
        JournalOperation mkdir;
        mkdir.op = Kind::mkdir;
        mkdir.path = (library / "A").string() + "/";
        record.steps.push_back(ChangeStep{0, mkdir, ChangeStep::Status::pending, {}, {}, {}});
        return record;
    }

    // A migration the journal may keep in a checkpoint companion.
    ChangeRecord migration() {
        ChangeRecord record = this->record();
        record.kind = ChangeKind::migrate;
        record.initiator = ChangeInitiator::system;
        record.schema = 2;
        record.migrationCheckpoint = true;
        JournalOperation second = record.steps[0].args;
        second.path = (library / "B").string() + "/";
        record.steps.push_back(ChangeStep{1, second, ChangeStep::Status::pending, {}, {}, {}});
        return record;
    }

    fs::path file(const ChangeRecord& record, const std::string& folder = "active") {
        return journalFolder() / folder / LegacyRecordCodec::fileName(record.id);
    }

    ChangeRecord readBack(const fs::path& url) { return LegacyRecordCodec::read(url, *disk); }
};

TEST_F(RecordFilesTest, ListingsKeepOnlyJsonFilesSortedByTheirNames) {
    auto held = journal->enter();
    EXPECT_TRUE(journal->records(held, "history").empty());

    const fs::path history = journalFolder() / "history";
    for (const char* name : {"B.json", "a.json", "A.json", ".hidden.json", "C.json.tmp",
                             "C.json.checkpoint", "C-D.corrupt", "C.JSON", "json", "notes"}) {
        velto::test::writeFile(history / name, "{}");
    }
    fs::create_directories(history / "folder.json.d");
    EXPECT_EQ(journal->records(held, "history"),
              (std::vector<fs::path>{history / ".hidden.json", history / "A.json",
                                     history / "B.json", history / "a.json"}));
}

TEST_F(RecordFilesTest, AListingThroughASymbolicLinkFails) {
    fs::create_directories(journalFolder());
    fs::create_directories(dir / "elsewhere");
    velto::test::writeFile(dir / "elsewhere" / "A.json", "{}");
    fs::create_directory_symlink(dir / "elsewhere", journalFolder() / "attention");
    auto held = journal->enter();
    const auto error = journalError([&] { journal->records(held, "attention"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
}

TEST_F(RecordFilesTest, ASavedRecordReadsBackWithItsNewUpdateTime) {
    ChangeRecord saved = record();
    saved.steps[0].args.content = inlineContent("hello");
    saved.steps[0].args.op = Kind::write;
    saved.steps[0].args.path = (library / "a.md").string();
    const auto before = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    {
        auto held = journal->enter();
        journal->save(held, saved, Durability::full);
    }
    EXPECT_GE(saved.updatedAt, before);
    ChangeRecord expected = saved;
    expected.updatedAt = std::chrono::floor<std::chrono::seconds>(saved.updatedAt);
    EXPECT_EQ(readBack(file(saved)), expected);
    EXPECT_EQ(velto::test::readFile(file(saved)), LegacyRecordCodec::encode(expected));
}

TEST_F(RecordFilesTest, ARunningMigrationKeepsItsBarrierProgressInTheCompanionOnly) {
    ChangeRecord saved = migration();
    saved.status = ChangeRecord::Status::running;
    auto held = journal->enter();
    journal->save(held, saved, Durability::full);
    const std::string recordBytes = velto::test::readFile(file(saved));
    const fs::path companion = LegacyRecordCodec::checkpointURL(file(saved));

    saved.steps[0].status = ChangeStep::Status::done;
    saved.steps[0].result = saved.steps[0].args;
    saved.steps[1].status = ChangeStep::Status::running;
    saved.cursor = 1;
    journal->save(held, saved, Durability::barrier);
    EXPECT_EQ(velto::test::readFile(file(saved)), recordBytes);
    ASSERT_TRUE(fs::exists(companion));
    EXPECT_EQ(velto::test::readFile(companion), MigrationCheckpoint::of(saved).encode());
    const ChangeRecord merged = readBack(file(saved));
    EXPECT_EQ(merged.cursor, 1);
    EXPECT_EQ(merged.steps[1].status, ChangeStep::Status::running);

    journal->save(held, saved, Durability::full);
    EXPECT_FALSE(fs::exists(companion));
    EXPECT_EQ(readBack(file(saved)).cursor, 1);
    EXPECT_NE(velto::test::readFile(file(saved)), recordBytes);
}

TEST_F(RecordFilesTest, OtherBarrierSavesWriteTheRecordFile) {
    struct Case {
        const char* name;
        bool flag;
        ChangeRecord::Status status;
    };
    for (const Case& c : {Case{"without the flag", false, ChangeRecord::Status::running},
                          Case{"still intended", true, ChangeRecord::Status::intent}}) {
        SCOPED_TRACE(c.name);
        ChangeRecord saved = migration();
        if (!c.flag) saved.migrationCheckpoint.reset();
        saved.schema = c.flag ? 2 : 1;
        saved.status = c.status;
        saved.cursor = 1;
        auto held = journal->enter();
        journal->save(held, saved, Durability::barrier);
        EXPECT_FALSE(fs::exists(LegacyRecordCodec::checkpointURL(file(saved))));
        EXPECT_EQ(readBack(file(saved)).cursor, 1);
    }
}

TEST_F(RecordFilesTest, AStoppedRecordIsParkedWithItsQuestion) {
    const JournalError error = JournalError::conflict(library / "笔记");
    for (const bool canContinue : {true, false}) {
        SCOPED_TRACE(canContinue);
        ChangeRecord stopped = record();
        auto held = journal->enter();
        journal->save(held, stopped, Durability::full);
        journal->stop(held, stopped, error, canContinue);

        EXPECT_FALSE(fs::exists(file(stopped)));
        const ChangeRecord parked = readBack(file(stopped, "attention"));
        EXPECT_EQ(parked.status, ChangeRecord::Status::attention);
        ASSERT_TRUE(parked.attention);
        EXPECT_EQ(parked.attention, stopped.attention);
        EXPECT_EQ(parked.attention->id, stopped.id);
        EXPECT_EQ(parked.attention->title, "重命名「笔记」");
        EXPECT_EQ(parked.attention->message,
                  "上次「重命名「笔记」」未能完成：「笔记」刚被移动或改名，这次操作已停止，"
                  "请检查当前位置");
        const std::vector<ChangeAttentionAction> actions =
            canContinue ? std::vector{ChangeAttentionAction::continue_, ChangeAttentionAction::keep}
                        : std::vector{ChangeAttentionAction::keep};
        EXPECT_EQ(parked.attention->actions, actions);
    }
}

TEST_F(RecordFilesTest, AStopWhoseSaveFailsMovesNothing) {
    ChangeRecord stopped = record();
    auto held = journal->enter();
    journal->save(held, stopped, Durability::full);
    const std::string before = velto::test::readFile(file(stopped));
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::renameat2 ? -ENOSPC : 0;
    });
    const auto error = journalError(
        [&] { journal->stop(held, stopped, JournalError::conflict(library / "x"), true); });
    disk->setHook({});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_EQ(error->errorNumber(), ENOSPC);
    EXPECT_EQ(velto::test::readFile(file(stopped)), before);
    EXPECT_FALSE(fs::exists(file(stopped, "attention")));
}

TEST_F(RecordFilesTest, ArchivingMovesTheActiveFileOrOverwritesAnEarlierArrival) {
    ChangeRecord moved = record();
    auto held = journal->enter();
    journal->save(held, moved, Durability::full);
    const std::string bytes = velto::test::readFile(file(moved));
    // What the active file holds is moved as it is, not the record in hand.
    ChangeRecord inHand = moved;
    inHand.title = "另一个标题";
    journal->archive(held, inHand, "history");
    EXPECT_FALSE(fs::exists(file(moved)));
    EXPECT_EQ(velto::test::readFile(file(moved, "history")), bytes);

    ChangeRecord again = record();
    journal->save(held, again, Durability::full);
    velto::test::writeFile(file(again, "history"), "stale");
    again.status = ChangeRecord::Status::completed;
    journal->archive(held, again, "history");
    EXPECT_FALSE(fs::exists(file(again)));
    EXPECT_EQ(velto::test::readFile(file(again, "history")), LegacyRecordCodec::encode(again));

    // Without an active file the earlier arrival is still brought up to date.
    again.title = "最后";
    journal->archive(held, again, "history");
    EXPECT_EQ(readBack(file(again, "history")).title, "最后");

    ChangeRecord missing = record();
    const auto error = journalError([&] { journal->archive(held, missing, "history"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
}

TEST_F(RecordFilesTest, OnlyContentsAboveTheLimitGoToBlobs) {
    auto held = journal->enter();
    const std::string limit(ChangeJournal::kInlineContentLimit, 'a');
    std::optional<JournalContent> atLimit = inlineContent(limit);
    journal->pack(held, atLimit);
    EXPECT_EQ(atLimit, inlineContent(limit));
    EXPECT_FALSE(fs::exists(journalFolder() / "blobs"));

    std::optional<JournalContent> none;
    journal->pack(held, none);
    EXPECT_FALSE(none);

    const std::string large = limit + "b";
    const std::string digest = storage::ContentHash::sha256(large);
    std::optional<JournalContent> packed = inlineContent(large);
    journal->pack(held, packed);
    EXPECT_EQ(packed, (JournalContent{digest, std::nullopt, digest}));
    const fs::path blob = journalFolder() / "blobs" / digest;
    EXPECT_EQ(velto::test::readFile(blob), large);

    // The same content again reuses the blob where it lies.
    const ino_t inode = inodeOf(blob);
    std::optional<JournalContent> twice = inlineContent(large);
    journal->pack(held, twice);
    EXPECT_EQ(twice, packed);
    EXPECT_EQ(inodeOf(blob), inode);
    // A content already in a blob stays as it is.
    journal->pack(held, twice);
    EXPECT_EQ(twice, packed);
}

TEST_F(RecordFilesTest, ABlobWithAnotherDigestOrAMalformedKeyIsRefused) {
    auto held = journal->enter();
    const std::string large(ChangeJournal::kInlineContentLimit + 1, 'x');
    const std::string digest = storage::ContentHash::sha256(large);
    velto::test::writeFile(journalFolder() / "blobs" / digest, "something else");
    std::optional<JournalContent> content = inlineContent(large);
    auto error = journalError([&] { journal->pack(held, content); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    EXPECT_EQ(content, inlineContent(large));
    EXPECT_EQ(velto::test::readFile(journalFolder() / "blobs" / digest), "something else");

    const std::string other(ChangeJournal::kInlineContentLimit + 2, 'x');
    fs::create_directories(journalFolder() / "blobs" / storage::ContentHash::sha256(other));
    std::optional<JournalContent> folder = inlineContent(other);
    error = journalError([&] { journal->pack(held, folder); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);

    std::optional<JournalContent> malformed = inlineContent(large);
    malformed->sha256 = "../" + digest.substr(3);
    error = journalError([&] { journal->pack(held, malformed); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
}

TEST_F(RecordFilesTest, ExternalizingPacksPlannedContentsAndStripsPreviousOnes) {
    const std::string large(ChangeJournal::kInlineContentLimit + 10, 'y');
    const std::string digest = storage::ContentHash::sha256(large);
    ChangeRecord packed = record();
    packed.steps.clear();
    for (std::int64_t i = 0; i < 3; ++i) {
        JournalOperation write;
        write.op = Kind::write;
        write.path = (library / ("f" + std::to_string(i))).string();
        write.content = inlineContent(large);
        write.previous = inlineContent("before");
        write.previous->blob = "kept?";
        ChangeStep step{i, write, ChangeStep::Status::pending, {}, {}, write};
        packed.steps.push_back(step);
    }
    // The third step's blob key is malformed: the walk stops there.
    packed.steps[2].args.content->sha256 = "bad";
    auto held = journal->enter();
    const auto error = journalError([&] { journal->externalize(held, packed); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);

    const JournalContent digestOnly{storage::ContentHash::sha256("before"), std::nullopt,
                                    std::nullopt};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(packed.steps[i].args.content, (JournalContent{digest, std::nullopt, digest}));
        EXPECT_EQ(packed.steps[i].args.previous, digestOnly);
        // What a step ran with is never touched.
        EXPECT_EQ(packed.steps[i].result->content, inlineContent(large));
        EXPECT_TRUE(packed.steps[i].result->previous->bytes);
    }
    EXPECT_TRUE(packed.steps[2].args.content->bytes);
    EXPECT_TRUE(packed.steps[2].args.previous->bytes);
}

}  // namespace
}  // namespace velto::core::recordfiles
