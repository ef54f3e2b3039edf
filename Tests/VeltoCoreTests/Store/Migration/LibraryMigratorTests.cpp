#include "VeltoCore/Store/Migration/LibraryMigrator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../../Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "../NoIntegrity.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;

// A store of one library: its journal's gate and a writer over that journal.
class OneLibraryStore final : public LibraryWriteProviding {
public:
    OneLibraryStore(std::shared_ptr<ChangeJournal> journal, BubbleStorage storage)
        : journal_(std::move(journal)), storage_(std::move(storage)) {}

    std::shared_ptr<LibraryGate> gate() const override { return journal_->gate(); }
    const BubbleStorage& storage() const override { return storage_; }
    const storage::StorageEnvironment& environment() const override {
        return journal_->paths().store.environment();
    }
    const std::shared_ptr<StoreCounters>& counters() const override { return counters_; }
    const Recycle& recycle() const override { return recycle_; }
    std::shared_ptr<LibraryIndex> index(const fs::path&) override { return nullptr; }
    std::shared_ptr<LibraryIndex> existingIndex(const fs::path&) override { return nullptr; }
    std::shared_ptr<ChangePreparing> writer(const fs::path& folder) override {
        asked = folder;
        return std::make_shared<LegacyChangeSubmitter>(journal_);
    }

    std::optional<fs::path> asked;

private:
    std::shared_ptr<ChangeJournal> journal_;
    BubbleStorage storage_;
    std::shared_ptr<StoreCounters> counters_ = std::make_shared<StoreCounters>();
    Recycle recycle_;
};

class LibraryMigratorTest : public ::testing::Test, protected test::JournalFixture {
protected:
    std::shared_ptr<OneLibraryStore> store() {
        return std::make_shared<OneLibraryStore>(
            std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {}),
            BubbleStorage::open(layout,
                                storage::AtomicFile(storage::StorageEnvironment::system(disk)),
                                std::make_shared<NoIntegrity>()));
    }
    fs::path folder(const std::string& name) const { return journal->paths().root.url() / name; }
};

TEST_F(LibraryMigratorTest, MigratesAnOldFolderThroughTheStoresWriter) {
    const fs::path f = folder("旧项目");
    writeFile(f / ".bubble" / "meta.json", "{}");
    writeFile(f / "白板" / "a.board", "a");
    auto s = store();
    const base::Uuid uuid = LibraryMigrator(s).migrate(f);
    EXPECT_EQ(s->asked, f.parent_path());
    EXPECT_EQ(readFile(f / ".velto-id"), uuid.lowercaseString() + "\n");
    EXPECT_EQ(readFile(layout.directory(uuid) / "meta.json"), "{}");
    EXPECT_EQ(readFile(layout.boards(uuid) / "a.board"), "a");
    EXPECT_FALSE(fs::exists(f / ".bubble"));
    EXPECT_FALSE(fs::exists(f / "白板"));
    // The change is in the journal's history.
    auto held = journal->enter();
    EXPECT_EQ(journal->records(held, "history").size(), 1u);
    EXPECT_TRUE(journal->records(held, "active").empty());
}

TEST_F(LibraryMigratorTest, ACurrentFolderAnswersItsOwnIdentityAndRecordsNothing) {
    const fs::path f = folder("Current");
    const base::Uuid uuid = base::Uuid::random();
    writeFile(f / ".velto-id", BubbleMarker::text(uuid));
    EXPECT_EQ(LibraryMigrator(store()).migrate(f), uuid);
    auto held = journal->enter();
    EXPECT_TRUE(journal->records(held, "history").empty());
}

TEST_F(LibraryMigratorTest, AFailedPlanningIsThrownAndChangesNothing) {
    const fs::path f = folder("Broken");
    writeFile(f / ".bubble", "not a folder");
    try {
        LibraryMigrator(store()).migrate(f);
        FAIL() << "migrated";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::invalidPath);
    }
    EXPECT_FALSE(fs::exists(f / ".velto-id"));
    EXPECT_EQ(readFile(f / ".bubble"), "not a folder");
}

TEST(BubbleStoreErrorTexts, AnUnresolvedIdentityAsksForANewScan) {
    EXPECT_EQ(BubbleStoreError::unresolvedIdentity("/x").userMessage(),
              "还未识别这个 Bubble，请重新扫描后重试");
}

}  // namespace
}  // namespace velto::core
