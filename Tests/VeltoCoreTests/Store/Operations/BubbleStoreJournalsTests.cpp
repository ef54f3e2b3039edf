#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeAttention.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Library/Session/LibraryRefreshRequest.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/State/AppStateStore.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "Support/HeldFileLock.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;

class BubbleStoreJournalsTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    // The same folder spelled through "/private", where the folder lies under "/tmp" or "/var".
    std::optional<fs::path> privateSpelling() const {
        const std::string text = library.string();
        if (text.starts_with("/tmp/") || text.starts_with("/var/")) return "/private" + text;
        return std::nullopt;
    }

    // A change of the library stopped at its only step, writing `name`, parked with the
    // question whether to continue or keep it. The journal settles nothing by itself.
    ChangeRecord parked(const std::string& name) {
        const std::shared_ptr<ChangeJournal> journal = store->journal(library);
        ChangeRecord record = test::recordOf({test::stepOf(
            test::writing(journal->paths().root.url() / name, name), ChangeStep::Status::running)});
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.status = ChangeRecord::Status::running;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = journal->paths().root.url().string();
        auto held = journal->enter();
        journal->state(held).autoSettle = false;
        journal->save(held, record, JournalFile::Durability::full);
        journal->stop(held, record, JournalError::conflict(library / name), true);
        return record;
    }
};

TEST_F(BubbleStoreJournalsTest, TheKeyIsTheResolvedFolderWithoutThePrivatePrefix) {
    struct Row {
        fs::path url;
        std::string key;
    };
    // Places that do not exist are kept as written.
    const std::vector<Row> rows{
        {"/private/tmp/velto-none/a", "/tmp/velto-none/a"},
        {"/private/var/velto-none/a/../b/", "/var/velto-none/b"},
        {"/private/varx/velto-none", "/private/varx/velto-none"},
        {"/private/tmp", "/private/tmp"},
        {"/tmp/velto-none/./c", "/tmp/velto-none/c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(store->libraryKey(row.url), row.key);
    }
    fs::create_symlink(library, dir / "link");
    EXPECT_EQ(store->libraryKey(dir / "link"), store->libraryKey(library));
}

TEST_F(BubbleStoreJournalsTest, EverySpellingOfALibraryReachesOneJournalAndOneIndex) {
    fs::create_symlink(library, dir / "link");
    const auto journal = store->journal(library);
    const auto index = store->index(library);
    std::vector<fs::path> spellings{dir / "link", library / ".", dir / "." / "Library"};
    if (const auto alias = privateSpelling()) spellings.push_back(*alias);
    for (const fs::path& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(store->journal(spelling), journal);
        EXPECT_EQ(store->existingIndex(spelling), index);
        EXPECT_EQ(store->index(spelling), index);
    }
}

TEST_F(BubbleStoreJournalsTest, ANewJournalFollowsTheStoresSettings) {
    struct Row {
        std::string name;
        bool autoFixups;
        bool active;
    };
    for (const Row& row : std::vector<Row>{{"automatic, idle", true, false},
                                           {"manual, idle", false, false},
                                           {"automatic, a Bubble in use", true, true}}) {
        SCOPED_TRACE(row.name);
        storetest::StoreFixture fresh;
        const auto store = BubbleStore::make({.layout = fresh.layout,
                                              .environment = fresh.environment(),
                                              .gate = nullptr,
                                              .integrity = std::make_shared<NoIntegrity>(),
                                              .trashRoots = {},
                                              .recycle = {},
                                              .autoFixups = row.autoFixups});
        if (row.active) store->setActiveBubbles({base::Uuid::random()});
        const auto journal = store->journal(fresh.library);
        EXPECT_EQ(journal->handsOverFixups(), row.autoFixups);
        EXPECT_EQ(journal->automaticReferenceUpkeep(), row.autoFixups);
        auto held = journal->enter();
        EXPECT_EQ(journal->state(held).healthBusy, row.active);
        EXPECT_EQ(journal->state(held).lockFD, -1);
        EXPECT_FALSE(journal->state(held).prepared);
        // Made without touching the disk.
        EXPECT_FALSE(fs::exists(journal->location()));
        EXPECT_EQ(journal->location(), fresh.layout.journal(journal->paths().root));
    }
}

TEST_F(BubbleStoreJournalsTest, AnotherProcessHoldingTheLockBlocksOnlyWritersAndCommits) {
    bubble(library / "A");
    const auto journal = store->journal(library);
    fs::create_directories(journal->location());
    velto::test::HeldFileLock other(journal->location() / ".lock");
    ASSERT_TRUE(other.locked());

    // Readers go on with the library as the other process leaves it.
    EXPECT_NO_THROW(store->prepareJournal(library));
    EXPECT_TRUE(store->changeAttentions(library).empty());
    const auto index = store->libraryIndex(library, std::nullopt, false);
    ASSERT_TRUE(index);
    const LibraryTree tree = index->load();
    EXPECT_EQ(store->refresh(tree, {}).allBubbles().size(), 1u);

    EXPECT_EQ(errorOf<JournalError>([&] { store->writer(library); }), JournalError::busy());
    bool ran = false;
    EXPECT_EQ(
        errorOf<JournalError>([&] { store->commit(tree, [&](EditorWorkspace&) { ran = true; }); }),
        JournalError::busy());
    EXPECT_FALSE(ran);

    other.letGo();
    EXPECT_TRUE(store->writer(library));
}

TEST_F(BubbleStoreJournalsTest, AWriterRunsPlansOnTheLibrarysJournal) {
    const auto writer = store->writer(library);
    const base::Uuid uuid = base::Uuid::random();
    const ChangeOutcome outcome =
        writer->submit(*newBubble(library / "B", uuid), std::nullopt, nullptr, {});
    EXPECT_EQ(velto::test::readFile(library / "B" / ".velto-id"), BubbleMarker::text(uuid));
    const auto journal = store->journal(library);
    auto held = journal->enter();
    EXPECT_EQ(journal->records(held, "history").size(), 1u);
    EXPECT_EQ(journal->records(held, "history")[0].stem(), outcome.id.uuidString());
}

TEST_F(BubbleStoreJournalsTest, TheProgressOfAChangeReachesItsFollowers) {
    auto followed = store->changeProgress(library).progress();
    // Idle at first.
    const auto idle = followed.tryNext();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    const auto plan = newBubble(library / "B", base::Uuid::random());
    store->writer(library)->submit(*plan, std::nullopt, nullptr, {});
    bool seen = false;
    while (const auto value = followed.tryNext()) {
        if (*value && (*value)->recordID == plan->id) seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST_F(BubbleStoreJournalsTest, AQuestionIsAnsweredUnderTheIndexsBusyFlagAndTheTreePublished) {
    bubble(library / "A");
    const auto index = store->index(library);
    index->load();
    const ChangeRecord record = parked("parked.md");
    const auto questions = store->changeAttentions(library);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].id, record.id);
    // Unknown to the index until the answer's rescan.
    const base::Uuid later = bubble(library / "C");

    store->resolveAttention(record.id, ChangeAttentionAction::continue_, library);

    EXPECT_EQ(velto::test::readFile(library / "parked.md"), "parked.md");
    EXPECT_TRUE(store->changeAttentions(library).empty());
    EXPECT_FALSE(index->isBusy());
    ASSERT_TRUE(index->current());
    EXPECT_TRUE(index->current()->bubble(later));
}

TEST_F(BubbleStoreJournalsTest, AFailedAnswerFreesTheBusyFlagAndPublishesNothing) {
    bubble(library / "A");
    const auto index = store->index(library);
    const LibraryTree before = index->load();
    bubble(library / "C");

    const auto error = errorOf<JournalError>([&] {
        store->resolveAttention(base::Uuid::random(), ChangeAttentionAction::keep, library);
    });
    ASSERT_TRUE(error);
    EXPECT_FALSE(index->isBusy());
    EXPECT_EQ(index->current()->allBubbles().size(), before.allBubbles().size());

    // A refused gate: the index is never reached.
    store->gate()->denyAccess(
        LibraryAccessFailure(library, LibraryAccessFailure::Cause::permissions()));
    EXPECT_TRUE(errorOf<LibraryAccessFailure>([&] {
        store->resolveAttention(base::Uuid::random(), ChangeAttentionAction::keep, library);
    }));
    EXPECT_FALSE(index->isBusy());
}

TEST_F(BubbleStoreJournalsTest, TheBuiltinReferencesAreMigratedInTheirOwnEntry) {
    const auto journal = store->journal(library);
    AppStateStore state(dir / "state.json", store->gate(), environment());
    EXPECT_NO_THROW(store->migrateBuiltinReferences(library, state));
    store->gate()->denyAccess(
        LibraryAccessFailure(library, LibraryAccessFailure::Cause::permissions()));
    EXPECT_TRUE(
        errorOf<LibraryAccessFailure>([&] { store->migrateBuiltinReferences(library, state); }));
}

}  // namespace
}  // namespace velto::core

namespace velto::core {
namespace {

// A gate that refuses: each operation fails with the refusal before any of its work.
TEST(BubbleStoreRefusedGate, NothingOfTheOperationRuns) {
    struct Row {
        std::string name;
        std::function<void(BubbleStore&, const LibraryTree&, bool&)> operation;
    };
    const std::vector<Row> rows{
        {"commit", [](BubbleStore& store, const LibraryTree& tree,
                      bool& ran) { store.commit(tree, [&](EditorWorkspace&) { ran = true; }); }},
        {"refresh",
         [](BubbleStore& store, const LibraryTree& tree, bool&) { store.refresh(tree, {}); }},
        {"index",
         [](BubbleStore& store, const LibraryTree& tree, bool&) { store.index(tree.rootURL()); }},
        {"prepare", [](BubbleStore& store, const LibraryTree& tree,
                       bool&) { store.prepareJournal(tree.rootURL()); }},
        {"writer",
         [](BubbleStore& store, const LibraryTree& tree, bool&) { store.writer(tree.rootURL()); }},
        {"questions", [](BubbleStore& store, const LibraryTree& tree,
                         bool&) { store.changeAttentions(tree.rootURL()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storetest::StoreFixture fixture;
        fixture.bubble(fixture.library / "A");
        const LibraryTree tree(fixture.library, {}, {}, {});
        fixture.store->gate()->denyAccess(
            LibraryAccessFailure(fixture.library, LibraryAccessFailure::Cause::permissions()));
        bool ran = false;
        EXPECT_TRUE(
            errorOf<LibraryAccessFailure>([&] { row.operation(*fixture.store, tree, ran); }));
        EXPECT_FALSE(ran);
        EXPECT_FALSE(fixture.store->existingIndex(fixture.library));
        // Nothing was settled. (A writer takes the journal's lock before the settling asks
        // the gate.)
        if (row.name != "writer") {
            EXPECT_FALSE(fs::exists(fixture.store->journal(fixture.library)->location()));
        }
    }
}

}  // namespace
}  // namespace velto::core
