#include "VeltoCore/Journal/ChangeJournal/JournalReplanner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Editor/EditorFiles.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core::replanner {
namespace {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeStep::Status;

const base::Uuid kMoved = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
const base::Uuid kOther = *base::Uuid::parse("11111111-2222-4333-8444-666666666666");
const base::Uuid kParent = *base::Uuid::parse("AAAAAAAA-2222-4333-8444-555555555555");

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

JournalContent inlineContent(const std::string& text) {
    return JournalContent{storage::ContentHash::sha256(text),
                          std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
}

std::string settings(std::vector<std::string> order) {
    BubbleMeta meta;
    meta.order = std::move(order);
    return text(EditorFiles::json(meta));
}

// A journal's library with helpers for Bubble folders, their settings and records.
struct Library : test::JournalFixture {
    void bubble(const fs::path& folder, const base::Uuid& uuid) {
        fs::create_directories(folder);
        velto::test::writeFile(folder / BubbleMarker::fileName, BubbleMarker::text(uuid));
    }

    fs::path libraryFile() const { return layout.libraryFile(journal->paths().root); }

    JournalOperation step(Kind kind, const fs::path& path, const base::Uuid& marker) {
        JournalOperation op;
        op.op = kind;
        op.path = path.string();
        op.identity = JournalIdentity{};
        op.identity->marker = marker;
        if (kind == Kind::move) op.to = (library / "Target").string();
        return op;
    }

    ChangeRecord record(const std::vector<JournalOperation>& operations) {
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::move;
        record.title = "移动";
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = journal->paths().root.url().string();
        for (std::size_t i = 0; i < operations.size(); ++i) {
            record.steps.push_back(ChangeStep{
                static_cast<std::int64_t>(i), operations[i], Status::pending, {}, {}, {}});
        }
        return record;
    }

    void start(ChangeRecord& record) {
        auto held = journal->enter();
        StepRunner runner = journal->runner(record);
        journal->validate(held, record, runner);
        journal->save(held, record, Durability::full);
        record.status = ChangeRecord::Status::running;
        journal->forward(held, record, runner, StepRunner::Context::Execution::initial);
    }

    std::optional<JournalError> conflictOf(ChangeRecord& record) {
        return velto::test::errorOf<JournalError>([&] { start(record); });
    }

    ChangeRecord onDisk(const ChangeRecord& record) {
        return LegacyRecordCodec::read(
            journalFolder() / "active" / LegacyRecordCodec::fileName(record.id), *disk);
    }

    std::vector<std::string> orderIn(const fs::path& file) {
        return BubbleMeta::decode(velto::test::readFile(file)).order;
    }
};

class ReplannerTest : public ::testing::Test, protected Library {};

TEST_F(ReplannerTest, AMoveFollowsABubbleRenamedInItsFolderOnce) {
    bubble(library / "Notes", kMoved);
    velto::test::writeFile(libraryFile(), settings({"Other"}));
    ChangeRecord moving = record({step(Kind::move, library / "Notes", kMoved)});
    fs::rename(library / "Notes", library / "Notes 2");
    std::vector<Point> points;
    journal->testHooks()->setHandler([&](const Point& point) { points.push_back(point); });

    start(moving);
    EXPECT_EQ(points, (std::vector<Point>{Point::started(0), Point::started(0), Point::mutation(0),
                                          Point::done(0)}));
    EXPECT_EQ(moving.replanned, 1);
    ASSERT_EQ(moving.steps.size(), 1u);
    EXPECT_EQ(moving.steps[0].args.path, (library / "Notes 2").string());
    EXPECT_EQ(moving.steps[0].status, Status::done);
    EXPECT_EQ(BubbleMarker::read(library / "Target", *disk), kMoved);
    EXPECT_FALSE(fs::exists(library / "Notes 2"));
    // The name was not listed: the settings stay as they were.
    EXPECT_EQ(orderIn(libraryFile()), std::vector<std::string>{"Other"});
    const ChangeRecord stored = onDisk(moving);
    EXPECT_EQ(stored.replanned, 1);
    EXPECT_EQ(stored.steps[0].args.path, (library / "Notes 2").string());
}

TEST_F(ReplannerTest, AFolderMovedIntoTheLibraryRootLeavesTheLibrarysOrder) {
    bubble(library / "Parent", kParent);
    bubble(library / "Parent" / "Notes", kMoved);
    ChangeRecord moving = record({step(Kind::move, library / "Parent" / "Notes", kMoved)});
    fs::rename(library / "Parent" / "Notes", library / "Notes");
    const std::string before = settings({"Notes", "Parent", "Notes"});
    velto::test::writeFile(libraryFile(), before);

    start(moving);
    ASSERT_EQ(moving.steps.size(), 2u);
    const JournalOperation& added = moving.steps[1].args;
    EXPECT_EQ(added.op, Kind::write);
    EXPECT_EQ(added.path, libraryFile().string());
    EXPECT_EQ(added.content, inlineContent(settings({"Parent"})));
    EXPECT_EQ(added.previous,
              (JournalContent{storage::ContentHash::sha256(before), std::nullopt, std::nullopt}));
    EXPECT_FALSE(added.to || added.identity || added.trashURL || added.permissions);
    EXPECT_TRUE(moving.subjects.empty());
    EXPECT_EQ(moving.cursor, 2);
    EXPECT_EQ(orderIn(libraryFile()), std::vector<std::string>{"Parent"});
}

TEST_F(ReplannerTest, AMoveFollowsItsFolderIntoAnotherBubble) {
    bubble(library / "Parent", kParent);
    bubble(library / "Old", kMoved);
    const std::string before = settings({"a", "Old", "b"});
    velto::test::writeFile(layout.meta(kParent), before);
    ChangeRecord moving = record({step(Kind::move, library / "Old", kMoved)});
    fs::rename(library / "Old", library / "Parent" / "Old");

    start(moving);
    EXPECT_EQ(moving.subjects, std::vector<base::Uuid>{kParent});
    EXPECT_EQ(moving.steps[0].args.path, (library / "Parent" / "Old").string());
    ASSERT_EQ(moving.steps.size(), 2u);
    EXPECT_EQ(moving.steps[1].args.path, layout.meta(kParent).string());
    EXPECT_EQ(moving.steps[1].args.previous->sha256, storage::ContentHash::sha256(before));
    EXPECT_EQ(orderIn(layout.meta(kParent)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(BubbleMarker::read(library / "Target", *disk), kMoved);
    EXPECT_EQ(onDisk(moving).subjects, std::vector<base::Uuid>{kParent});
}

TEST_F(ReplannerTest, ATrashStepIsPointedAtItsFolderInAnotherBubble) {
    // The step loop takes a trash step whose item left as trashed already; the re-planner
    // itself follows it all the same.
    bubble(library / "Parent", kParent);
    bubble(library / "Parent" / "Old", kMoved);
    const std::string before = settings({"Old"});
    velto::test::writeFile(layout.meta(kParent), before);
    ChangeRecord trashing = record({step(Kind::trash, library / "Old", kMoved)});

    EXPECT_TRUE(JournalReplanner::replan(trashing, 0, journal->runner(trashing)));
    EXPECT_EQ(trashing.steps[0].args.path, (library / "Parent" / "Old").string());
    EXPECT_EQ(trashing.subjects, std::vector<base::Uuid>{kParent});
    ASSERT_EQ(trashing.steps.size(), 2u);
    const ChangeStep& added = trashing.steps[1];
    EXPECT_EQ(added.index, 1);
    EXPECT_EQ(added.status, Status::pending);
    EXPECT_FALSE(added.startedAt || added.doneAt || added.result);
    EXPECT_EQ(added.args.content, inlineContent(settings({})));
    EXPECT_EQ(added.args.previous,
              (JournalContent{storage::ContentHash::sha256(before), std::nullopt, std::nullopt}));
}

TEST_F(ReplannerTest, ALaterWriteOfTheNewParentsSettingsLosesTheName) {
    bubble(library / "Parent", kParent);
    bubble(library / "Old", kMoved);
    const std::string before = settings({"a", "Old"});
    velto::test::writeFile(layout.meta(kParent), before);
    JournalOperation write;
    write.op = Kind::write;
    write.path = layout.meta(kParent).string();
    write.content = inlineContent(settings({"a", "Old", "new"}));
    write.previous =
        JournalContent{storage::ContentHash::sha256(before), std::nullopt, std::nullopt};
    ChangeRecord moving = record({step(Kind::move, library / "Old", kMoved), write});
    moving.subjects = {kParent};
    fs::rename(library / "Old", library / "Parent" / "Old");

    start(moving);
    ASSERT_EQ(moving.steps.size(), 2u);
    EXPECT_EQ(moving.steps[1].args.content, inlineContent(settings({"a", "new"})));
    EXPECT_EQ(moving.steps[1].args.previous, write.previous);
    EXPECT_EQ(moving.subjects, std::vector<base::Uuid>{kParent});
    EXPECT_EQ(orderIn(layout.meta(kParent)), (std::vector<std::string>{"a", "new"}));
}

TEST_F(ReplannerTest, LargeSettingsWrittenByARePlanGoToABlob) {
    std::vector<std::string> order(2000, std::string(40, 'n'));
    order.push_back("Notes");
    velto::test::writeFile(libraryFile(), settings(order));
    bubble(library / "Notes", kMoved);
    ChangeRecord moving = record({step(Kind::move, library / "Original", kMoved)});

    start(moving);
    ASSERT_EQ(moving.steps.size(), 2u);
    const JournalContent& content = *moving.steps[1].args.content;
    EXPECT_FALSE(content.bytes);
    EXPECT_EQ(content.blob, content.sha256);
    EXPECT_TRUE(fs::exists(journalFolder() / "blobs" / content.sha256));
    order.pop_back();
    EXPECT_EQ(orderIn(libraryFile()), order);
}

TEST_F(ReplannerTest, MissingSettingsListNothingToTakeOut) {
    bubble(library / "Parent", kParent);
    bubble(library / "Parent" / "Notes", kMoved);
    ChangeRecord moving = record({step(Kind::move, library / "Notes", kMoved)});
    EXPECT_TRUE(JournalReplanner::replan(moving, 0, journal->runner(moving)));
    EXPECT_EQ(moving.steps.size(), 1u);
    EXPECT_EQ(moving.subjects, std::vector<base::Uuid>{kParent});
    EXPECT_FALSE(fs::exists(layout.meta(kParent)));
}

TEST_F(ReplannerTest, NoRePlanForTwinsAiRunsMigrationsOrASecondConflict) {
    struct Case {
        const char* name;
        std::function<void(Library&, ChangeRecord&)> shape;
        std::int64_t failedStep;
        std::int64_t replanned;
    };
    const std::vector<Case> cases = {
        {"two folders carry the marker",
         [](Library& t, ChangeRecord&) { t.bubble(t.library / "Copy", kMoved); }, 0, 0},
        {"started by an agent",
         [](Library&, ChangeRecord& r) { r.initiator = ChangeInitiator::ai; }, 0, 0},
        {"a migration keeping a checkpoint",
         [](Library& t, ChangeRecord& r) {
             r.kind = ChangeKind::migrate;
             r.initiator = ChangeInitiator::system;
             r.schema = 2;
             r.migrationCheckpoint = true;
             r.steps[0].args.identity->generation =
                 storage::FileIdentity::read(*t.disk, t.library / "Moved");
         },
         0, 0},
        {"a record re-planned before", [](Library&, ChangeRecord& r) { r.replanned = 1; }, 0, 1},
        {"a second step moved as well",
         [](Library& t, ChangeRecord& r) {
             t.bubble(t.library / "Second", kOther);
             JournalOperation second = t.step(Kind::move, t.library / "Second", kOther);
             second.to = (t.library / "Second target").string();
             r.steps.push_back(ChangeStep{1, second, Status::pending, {}, {}, {}});
             fs::rename(t.library / "Second", t.library / "Second moved");
         },
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library t;
        t.bubble(t.library / "Original", kMoved);
        ChangeRecord r = t.record({t.step(Kind::move, t.library / "Original", kMoved)});
        fs::rename(t.library / "Original", t.library / "Moved");
        c.shape(t, r);
        const auto error = t.conflictOf(r);
        EXPECT_EQ(error, JournalError::conflict(r.steps[c.failedStep].args.path));
        EXPECT_EQ(r.steps[c.failedStep].status, Status::failed);
        EXPECT_EQ(r.cursor, c.failedStep);
        EXPECT_EQ(r.replanned, c.replanned);
    }
}

TEST_F(ReplannerTest, TheSearchSkipsHiddenFoldersAndLinksAndWantsExactlyOneMatch) {
    const StepRunner runner = journal->runner(ChangeRecord{});
    bubble(library / ".hidden" / "Kept", kMoved);
    bubble(dir / "outside" / "Linked", kMoved);
    fs::create_directory_symlink(dir / "outside", library / "Link");
    velto::test::writeFile(library / "file", "x");
    EXPECT_EQ(JournalReplanner::find(kMoved, runner), std::nullopt);

    bubble(library / "a" / "b" / "Found", kMoved);
    EXPECT_EQ(JournalReplanner::find(kMoved, runner), library / "a" / "b" / "Found");
    // A copy inside the match makes it ambiguous as well.
    bubble(library / "a" / "b" / "Found" / "Copy", kMoved);
    EXPECT_EQ(JournalReplanner::find(kMoved, runner), std::nullopt);
}

TEST_F(ReplannerTest, ReplanningDoesNotApplyToOtherStepsOrItemsInPlace) {
    const StepRunner runner = journal->runner(ChangeRecord{});
    bubble(library / "Here", kMoved);
    bubble(library / "Elsewhere", kOther);

    JournalOperation mkdir = step(Kind::mkdir, library / "Gone", kOther);
    JournalOperation unmarked = step(Kind::move, library / "Gone", kOther);
    unmarked.identity->marker.reset();
    const std::vector<JournalOperation> operations = {mkdir, unmarked,
                                                      step(Kind::move, library / "Here", kMoved)};
    for (const JournalOperation& operation : operations) {
        ChangeRecord r = record({operation});
        const ChangeRecord before = r;
        EXPECT_FALSE(JournalReplanner::replan(r, 0, runner));
        EXPECT_EQ(r, before);
    }
}

TEST_F(ReplannerTest, TheNewParentsSettingsAreThoseOfTheNearestMarkedFolder) {
    bubble(library / "P", kParent);
    fs::create_directories(library / "P" / "plain");
    fs::create_directories(library / "loose");
    const JournalPaths& paths = journal->paths();
    using Settings = JournalReplanner::Settings;
    EXPECT_EQ(JournalReplanner::parentSettings(library / "P" / "plain" / "F", paths),
              (Settings{layout.meta(kParent), kParent}));
    EXPECT_EQ(JournalReplanner::parentSettings(library / "P" / "F", paths),
              (Settings{layout.meta(kParent), kParent}));
    EXPECT_EQ(JournalReplanner::parentSettings(library / "loose" / "F", paths),
              (Settings{libraryFile(), std::nullopt}));
    EXPECT_EQ(JournalReplanner::parentSettings(library / "F", paths),
              (Settings{libraryFile(), std::nullopt}));
}

}  // namespace
}  // namespace velto::core::replanner
