#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "Support/TestSupport.hpp"
#include "Support/ErrorOf.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"
#include "VeltoCore/Store/Operations/ValidationScanRepairs.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::writeFile;

class BubbleStoreCommitTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    BubbleStoreCommitTest() {
        first = bubble(library / "A");
        tree = store->index(library)->load();
    }

    std::size_t history() {
        const auto journal = store->journal(library);
        auto held = journal->enter();
        return journal->records(held, "history").size();
    }
    std::optional<LibraryTree> remembered() {
        const auto journal = store->journal(library);
        auto held = journal->enter();
        return journal->state(held).referenceTree;
    }

    base::Uuid first;
    LibraryTree tree{library, {}, {}, {}};
};

TEST_F(BubbleStoreCommitTest, WhatTheBodyLeavesDecidesTheNewTree) {
    const BubbleID a("A");
    const LibraryTree known(library, {}, {}, {LibraryWarning(library, "已知")});
    struct Row {
        std::string name;
        std::function<void(EditorWorkspace&)> body;
        // The input tree comes back as it was given, or the committed one.
        std::optional<LibraryTree> expected;
        std::unordered_set<BubbleID> content;
    };
    const std::vector<Row> rows{
        {"nothing", [](EditorWorkspace&) {}, tree, {}},
        {"content only", [&](EditorWorkspace& w) { w.content = {a}; }, tree, {a}},
        {"a committed tree wins over subtrees",
         [&](EditorWorkspace& w) {
             w.subtrees.insert(library / "B");
             w.committedTree = known;
         },
         known,
         {}},
    };
    // On disk, unknown to the tree: a rescan would find it.
    bubble(library / "B");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BubbleStore::Committed committed = store->commit(tree, row.body);
        EXPECT_EQ(committed.tree, *row.expected);
        EXPECT_EQ(committed.tree.generatedAt(), row.expected->generatedAt());
        EXPECT_EQ(committed.changed, row.content);
        EXPECT_EQ(remembered()->generatedAt(), row.expected->generatedAt());
    }
    EXPECT_EQ(history(), 0u);
}

TEST_F(BubbleStoreCommitTest, TheJournalIsSettledBeforeTheBody) {
    const auto journal = store->journal(library);
    {
        auto held = journal->enter();
        journal->abandonWriter(held);
        ASSERT_FALSE(journal->state(held).prepared);
    }
    bool preparedWhenRun = false;
    store->commit(tree, [&](EditorWorkspace& workspace) {
        // The body runs on the caller's thread, inside the commit; the journal's lock is
        // free meanwhile.
        auto held = journal->enter();
        preparedWhenRun = journal->state(held).prepared;
        EXPECT_EQ(workspace.root(), tree.rootURL());
        ASSERT_TRUE(workspace.context());
        EXPECT_FALSE(workspace.context()->outdated);
        EXPECT_EQ(workspace.context()->root, journal->paths().root);
        ASSERT_TRUE(workspace.storage());
        EXPECT_EQ(workspace.storage()->layout().internalRoot, layout.internalRoot);
        EXPECT_TRUE(workspace.environment());
    });
    EXPECT_TRUE(preparedWhenRun);
}

TEST_F(BubbleStoreCommitTest, APlanRunsAsOneChangeAndTheNamedFoldersAreRescanned) {
    const base::Uuid made = base::Uuid::random();
    const auto plan = newBubble(library / "B", made);
    const auto committed = store->commit(tree, [&](EditorWorkspace& workspace) {
        workspace.propose(plan);
        workspace.subtrees.insert(library / "B");
        workspace.content.insert(BubbleID("B"));
        workspace.referenceWrites.insert(library / "B" / ".velto-id");
        // An id the tree does not know widens nothing and fails nothing.
        workspace.removed.insert(BubbleID("不存在"));
        return std::string("新建");
    });
    EXPECT_EQ(committed.value, "新建");
    EXPECT_TRUE(committed.tree.bubble(made));
    EXPECT_TRUE(committed.tree.bubble(first));
    EXPECT_EQ(committed.content, std::unordered_set<BubbleID>{BubbleID("B")});
    EXPECT_EQ(history(), 1u);
    EXPECT_EQ(remembered()->generatedAt(), committed.tree.generatedAt());
}

TEST_F(BubbleStoreCommitTest, ABodyThatThrowsWritesNothing) {
    const auto plan = newBubble(library / "B", base::Uuid::random());
    EXPECT_THROW(store->commit(tree,
                               [&](EditorWorkspace& workspace) {
                                   workspace.propose(plan);
                                   throw std::runtime_error("body");
                               }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(library / "B"));
    EXPECT_EQ(history(), 0u);

    // Through the index: its busy flag is free again and its tree unchanged.
    const auto index = store->index(library);
    EXPECT_THROW(index->edit(*committer(store),
                             [&](EditorWorkspace& workspace) -> int {
                                 workspace.propose(plan);
                                 throw std::runtime_error("body");
                             }),
                 std::runtime_error);
    EXPECT_FALSE(index->isBusy());
    EXPECT_EQ(index->current()->allBubbles().size(), 1u);
    EXPECT_EQ(history(), 0u);
}

TEST_F(BubbleStoreCommitTest, TheValidationSeesTheResultInsideTheChange) {
    const base::Uuid made = base::Uuid::random();
    std::optional<LibraryTree> candidate;
    store->commit(tree, [&](EditorWorkspace& workspace) {
        workspace.propose(newBubble(library / "B", made));
        workspace.subtrees.insert(library / "B");
        workspace.changeValidation = [&](const LibraryTree& result) { candidate = result; };
    });
    ASSERT_TRUE(candidate);
    EXPECT_TRUE(candidate->bubble(made));

    // A refusal reaches the journal, which judges the change by what lies on disk: every
    // step's work is there, so it is archived as done with a note of the failed check.
    store->commit(tree, [&](EditorWorkspace& workspace) {
        workspace.propose(newBubble(library / "C", base::Uuid::random()));
        workspace.subtrees.insert(library / "C");
        workspace.changeValidation = [](const LibraryTree&) { throw std::runtime_error("不合格"); };
    });
    const auto journal = store->journal(library);
    auto held = journal->enter();
    const auto archived = journal->records(held, "history");
    ASSERT_EQ(archived.size(), 2u);
    bool noted = false;
    for (const fs::path& url : archived)
        noted = noted || velto::test::readFile(url).find("收尾检查提示") != std::string::npos;
    EXPECT_TRUE(noted);
}

TEST(ValidationScanRepairs, RepairsNothingAndRefusesWhatWouldNeedARepair) {
    velto::test::TempDir dir;
    const StoreLayout layout{dir.path() / "pkg" / "bubbles"};
    fs::create_directories(layout.internalRoot);
    auto files = velto::test::realFileSystem();
    const BubbleStorage storage =
        BubbleStorage::open(layout, storage::AtomicFile(storage::StorageEnvironment::system(files)),
                            std::make_shared<NoIntegrity>());
    const fs::path folder = dir.path() / "Library" / "旧";
    struct Row {
        std::string name;
        ScanFinding finding;
        std::optional<fs::path> conflict;
    };
    const base::Uuid uuid = base::Uuid::random();
    const std::vector<Row> rows{
        {"migration",
         {ScanFinding::Migration{std::make_shared<LibraryMigration>(folder, storage)}},
         folder},
        {"duplicate identity", {ScanFinding::DuplicateIdentity{uuid, folder}}, folder},
        {"damaged", {ScanFinding::Damaged{uuid, folder, true}}, std::nullopt},
        {"repair failed",
         {ScanFinding::RepairFailed{uuid, std::make_exception_ptr(std::runtime_error("x"))}},
         std::nullopt},
        {"settings", {ScanFinding::LibrarySettingsNeedMigration{}}, std::nullopt},
    };
    ValidationScanRepairs repairs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.conflict) {
            EXPECT_EQ(errorOf<JournalError>([&] { repairs.resolve(row.finding); }),
                      JournalError::conflict(*row.conflict));
        } else {
            EXPECT_TRUE(
                std::holds_alternative<ScanResolution::Done>(repairs.resolve(row.finding).value));
        }
    }
}

TEST_F(BubbleStoreCommitTest, AMetadataNoticeReachesTheIndexesThatHoldTheBubble) {
    const auto index = store->index(library);
    const int scans = index->subtreeScanCount() + index->fullScanCount();
    // Held by no tree: nothing happens.
    store->notifyMetadata(base::Uuid::random(), {library / "A" / "x.md"});
    EXPECT_EQ(index->subtreeScanCount() + index->fullScanCount(), scans);

    // The Bubble's settings are read again.
    writeFile(layout.meta(first), R"({"hidden": true})");
    store->notifyMetadata(first, {library / "A" / "x.md"});
    EXPECT_GT(index->subtreeScanCount() + index->fullScanCount(), scans);
    ASSERT_TRUE(index->current()->bubble(first));
    EXPECT_TRUE(index->current()->bubble(first)->meta().hidden);
}

TEST_F(BubbleStoreCommitTest, AnIndexIsMadeOnlyOnRequest) {
    storetest::StoreFixture fresh;
    EXPECT_FALSE(fresh.store->existingIndex(fresh.library));
    EXPECT_FALSE(fresh.store->existingIndex(fresh.library));
    // Nothing was prepared either.
    EXPECT_FALSE(fs::exists(fresh.store->journal(fresh.library)->location()));
    const auto made = fresh.store->index(fresh.library);
    EXPECT_EQ(fresh.store->existingIndex(fresh.library), made);
    EXPECT_TRUE(fs::exists(fresh.store->journal(fresh.library)->location() / ".lock"));
    // A deferred or cached request answers the same index whatever it asks.
    EXPECT_EQ(fresh.store->libraryIndex(fresh.library, fresh.dir / "cache.json", true), made);
}

}  // namespace
}  // namespace velto::core
