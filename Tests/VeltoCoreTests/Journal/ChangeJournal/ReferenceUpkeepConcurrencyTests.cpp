#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCoreTests/Index/IndexTestSupport.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core::referenceupkeepconcurrency {
namespace {

namespace fs = std::filesystem;

const base::Uuid kA = *base::Uuid::parse("11111111-1111-1111-1111-111111111111");

class ReferenceUpkeepConcurrencyTest : public ::testing::Test, public test::JournalFixture {
public:
    ReferenceUpkeepConcurrencyTest() {
        gate = LibraryGate::create();
        ChangeJournal::Setup setup{
            .root = storage::LibraryRoot::open(disk, library),
            .store = StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
            .gate = gate,
            .trashRoots = {dir / "trash"},
            .recycle = {},
            .onFixupsQueued = {},
            .automaticReferenceUpkeep = true,
        };
        journal = std::make_unique<ChangeJournal>(std::move(setup));
    }

    LibraryTree treeWithA(const std::string& folder) const {
        return indextest::treeOf(library,
                                 {indextest::bubbleAt(library, {.id = folder, .uuid = kA})});
    }

    void remember(const std::string& folder) {
        auto held = journal->enter();
        journal->rememberReferenceTree(held, treeWithA(folder), true);
    }

    bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path referencesFile() const {
        return layout.libraryStorage(journal->paths().root) / "references.json";
    }

    std::shared_ptr<LibraryGate> gate;
};

TEST_F(ReferenceUpkeepConcurrencyTest, UpkeepWaitsForTheGateAndKeepsToTheNewestTree) {
    fs::create_directories(library / "A");
    fs::create_directories(library / "C");
    const LibraryPause pause = gate->beginPause(LibraryGateSnapshot::Intent::startup());
    remember("A");
    remember("C");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(referencesFile()));

    pause.cancel();
    EXPECT_TRUE(eventually([&] {
        auto held = journal->enter();
        return journal->referenceMaintenance(held).references().built;
    }));
    {
        auto held = journal->enter();
        const auto& targets = journal->referenceMaintenance(held).references().snapshot().targets;
        EXPECT_EQ(targets.at("11111111-1111-1111-1111-111111111111").path,
                  PathReferenceIndex::canonical(library / "C"));
    }
    EXPECT_TRUE(eventually([&] { return gate->snapshot().transactions().empty(); }));
    EXPECT_FALSE(fs::exists(journalFolder() / "fixups"));
}

TEST_F(ReferenceUpkeepConcurrencyTest, AJournalGoesWhileItsUpkeepWaits) {
    const fs::path stored = referencesFile();
    const LibraryPause pause = gate->beginPause(LibraryGateSnapshot::Intent::startup());
    remember("A");
    journal.reset();
    pause.cancel();
    EXPECT_TRUE(gate->snapshot().transactions().empty());
    EXPECT_FALSE(fs::exists(stored));
}

}  // namespace
}  // namespace velto::core::referenceupkeepconcurrency
