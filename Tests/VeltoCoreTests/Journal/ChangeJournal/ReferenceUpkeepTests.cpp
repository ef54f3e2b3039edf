#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCoreTests/Index/IndexTestSupport.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core::referenceupkeep {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;

const base::Uuid kA = *base::Uuid::parse("11111111-1111-1111-1111-111111111111");

class ReferenceUpkeepTest : public ::testing::Test, public test::JournalFixture {
public:
    ReferenceUpkeepTest() { journal = made(false); }

    // The fixture's journal, told when fix-ups are queued, with automatic upkeep as asked.
    std::unique_ptr<ChangeJournal> made(bool automatic) {
        ChangeJournal::Setup setup{
            .root = storage::LibraryRoot::open(disk, library),
            .store = StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
            .gate = LibraryGate::create(),
            .trashRoots = {dir / "trash"},
            .recycle = {},
            .onFixupsQueued =
                [this] {
                    // The lock is free again: the hook may use the journal.
                    auto held = journal->enter();
                    ++queued;
                },
            .automaticReferenceUpkeep = automatic,
        };
        return std::make_unique<ChangeJournal>(std::move(setup));
    }

    fs::path fixups() const { return journalFolder() / "fixups"; }

    LibraryTree treeWithA(const std::string& folder) const {
        return indextest::treeOf(library,
                                 {indextest::bubbleAt(library, {.id = folder, .uuid = kA})});
    }

    // Waits, for a while, until `done` holds under the journal's lock.
    bool eventually(const std::function<bool(ChangeJournal::Held&)>& done) {
        for (int i = 0; i < 500; ++i) {
            {
                auto held = journal->enter();
                if (done(held)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::atomic<int> queued = 0;
};

TEST_F(ReferenceUpkeepTest, TheReferenceTreeIsScannedOnceThenRemembered) {
    writeFile(library / "A" / BubbleMarker::fileName, BubbleMarker::text(kA));
    auto held = journal->enter();
    const LibraryTree scanned = journal->currentReferenceTree(held);
    ASSERT_TRUE(scanned.bubble(kA));
    EXPECT_EQ(scanned.bubble(kA)->url(), fs::canonical(library) / "A");

    fs::rename(library / "A", library / "C");
    EXPECT_EQ(journal->currentReferenceTree(held).bubble(kA)->url(), scanned.bubble(kA)->url());
    journal->rememberReferenceTree(held, treeWithA("C"), false);
    EXPECT_EQ(journal->currentReferenceTree(held).bubble(kA)->url(), library / "C");
}

TEST_F(ReferenceUpkeepTest, UpkeepTicketsAreAnnouncedOnceTheLockIsFree) {
    {
        auto held = journal->enter();
        // No tree yet: nothing to keep up.
        journal->maintainReferences(held, false);
        EXPECT_FALSE(journal->referenceMaintenance(held).references().built);
        journal->rememberReferenceTree(held, treeWithA("A"), false);
        journal->maintainReferences(held, false);
        EXPECT_TRUE(journal->referenceMaintenance(held).references().built);
    }
    fs::create_directories(library / "C");
    {
        auto held = journal->enter();
        journal->rememberReferenceTree(held, treeWithA("C"), false);
        journal->maintainReferences(held, false);
        EXPECT_EQ(queued, 0);
        EXPECT_EQ(PathFixupTicket::list(fixups(), *disk).size(), 1u);
    }
    EXPECT_EQ(queued, 1);
}

TEST_F(ReferenceUpkeepTest, FileEventsReachAnUnbuiltIndexOnlyWithAutomaticUpkeep) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "on demand");
        journal.reset();
        fs::remove_all(layout.libraryStorage(storage::LibraryRoot::open(disk, library)));
        journal = made(automatic);
        auto held = journal->enter();
        journal->referenceEvents(held, {}, treeWithA("A"));
        EXPECT_EQ(journal->referenceMaintenance(held).references().built, automatic);
        EXPECT_EQ(journal->currentReferenceTree(held).bubble(kA)->url(), library / "A");
    }
}

TEST_F(ReferenceUpkeepTest, AutomaticUpkeepRunsOnItsOwnLease) {
    journal = made(true);
    auto labels = [&] {
        std::vector<std::string> found;
        const LibraryGateSnapshot snapshot = journal->gate()->snapshot();
        for (const auto& transaction : snapshot.transactions())
            found.push_back(transaction.label());
        return found;
    };
    {
        auto held = journal->enter();
        // The caller's own lease is not the one the upkeep runs in.
        OwnedLease caller = journal->gate()->admit("caller");
        LibraryLease::withCurrent(
            caller.handle(), [&] { journal->rememberReferenceTree(held, treeWithA("A"), true); });
        // The upkeep takes its lease, then waits for the journal: nothing has run yet.
        bool admitted = false;
        for (int i = 0; i < 500 && !admitted; ++i) {
            admitted = labels() == std::vector<std::string>{"caller", "维护路径引用"};
            if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(admitted);
        EXPECT_FALSE(journal->referenceMaintenance(held).references().built);
        caller.end();
    }
    EXPECT_TRUE(eventually([&](ChangeJournal::Held& held) {
        return journal->referenceMaintenance(held).references().built;
    }));
    EXPECT_TRUE(fs::exists(layout.libraryStorage(journal->paths().root) / "references.json"));
    // Its lease ended with it.
    EXPECT_TRUE(eventually([&](ChangeJournal::Held&) { return labels().empty(); }));
}

TEST_F(ReferenceUpkeepTest, NewPathVariablesAreStoredAndTheIndexRebuilt) {
    fs::create_directories(library / "A");
    writeFile(library / "A" / "notes.md", "$DATA/x.md\n");
    auto held = journal->enter();
    journal->rememberReferenceTree(held, treeWithA("A"), false);
    journal->configureReferences(held, {{"$DATA", (library / "A").native()}});
    const PathReferenceIndex& references = journal->referenceMaintenance(held).references();
    EXPECT_TRUE(references.built);
    EXPECT_EQ(references.snapshot().variables.at("$DATA"), (library / "A").native());
    EXPECT_EQ(references.reverse().at("11111111-1111-1111-1111-111111111111"),
              std::set<std::string>{(library / "A" / "notes.md").native()});
    EXPECT_TRUE(fs::exists(references.rulesURL()));
}

TEST_F(ReferenceUpkeepTest, ResidualsOfEveryTicketAreWrittenOncePerPlace) {
    const storage::StorageEnvironment environment = storage::StorageEnvironment::system(disk);
    auto ticket = [&](const std::string& id, std::optional<std::vector<PathDiagnostic>> found) {
        PathFixupTicket made;
        made.recordID = id;
        made.createdAt = "2026-01-01T10:00:00Z";
        made.status = "residual";
        made.residuals = std::move(found);
        made.write(fixups() / (id + ".json"), environment);
    };
    ticket("A", std::vector<PathDiagnostic>{{"/L/b.md", 2, "old/b", "旧路径"},
                                            {"/L/a.md", 3, "old/z", "旧路径"}});
    ticket("B", std::vector<PathDiagnostic>{{"/L/a.md", 3, "old/a", "旧路径"}});
    ticket("C", std::nullopt);

    {
        auto held = journal->enter();
        journal->writeResidualDiagnostics(held);
    }
    EXPECT_EQ(readFile(journalFolder().parent_path() / "diagnostics" / "residuals.json"),
              "[\n"
              "  {\n"
              "    \"file\" : \"/L/a.md\",\n"
              "    \"line\" : 3,\n"
              "    \"reason\" : \"旧路径\",\n"
              "    \"text\" : \"old/a\"\n"
              "  },\n"
              "  {\n"
              "    \"file\" : \"/L/b.md\",\n"
              "    \"line\" : 2,\n"
              "    \"reason\" : \"旧路径\",\n"
              "    \"text\" : \"old/b\"\n"
              "  }\n"
              "]");

    // A ticket that cannot be read leaves the diagnostics as they were.
    writeFile(fixups() / "D.json", "{");
    auto held = journal->enter();
    EXPECT_THROW(journal->writeResidualDiagnostics(held), DecodingError);
}

}  // namespace
}  // namespace velto::core::referenceupkeep
