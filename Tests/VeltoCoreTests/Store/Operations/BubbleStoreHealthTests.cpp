#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

// 2026-03-01T10:00:00Z.
const std::chrono::system_clock::time_point kHealthNow{std::chrono::seconds(1772359200)};

std::string fileText(const fs::path& url) {
    std::ifstream in(url, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BubbleStoreHealthTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    BubbleStoreHealthTest() {
        integrity = std::make_shared<InternalIntegrity>(layout, gate, clocked());
        store = BubbleStore::make({
            .layout = layout,
            .environment = clocked(),
            .gate = gate,
            .integrity = integrity,
            .trashRoots = {},
            .recycle = nullptr,
        });
    }

    storage::StorageEnvironment clocked() const {
        auto now = clock;
        return storage::StorageEnvironment(
            storage::StorageEnvironment::SyncPolicy::real(),
            [now] { return std::chrono::system_clock::time_point(now->load()); }, files);
    }
    fs::path journalFolder() const { return store->journal(library)->location(); }
    void advance(std::chrono::seconds by) { clock->store(clock->load() + by); }

    std::shared_ptr<std::atomic<std::chrono::system_clock::duration>> clock =
        std::make_shared<std::atomic<std::chrono::system_clock::duration>>(
            kHealthNow.time_since_epoch());
    std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    std::shared_ptr<InternalIntegrity> integrity;
};

TEST_F(BubbleStoreHealthTest, JournalStatusCountsRegularRecordFilesOnly) {
    const fs::path active = journalFolder() / "active";
    velto::test::writeFile(active / "A.json", "{}");
    velto::test::writeFile(active / "B.corrupt", "damaged");
    velto::test::writeFile(active / "C.txt", "other");
    velto::test::writeFile(active / ".json", "no name");
    fs::create_directories(active / "D.json");
    fs::create_symlink(active / "A.json", active / "E.json");
    velto::test::writeFile(journalFolder() / "history" / "F.json", "{}");
    velto::test::writeFile(journalFolder() / "history" / "G-1.corrupt", "damaged record");
    const auto older = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(active / "B.corrupt", older);
    fs::last_write_time(active / "A.json", older + std::chrono::hours(1));

    const JournalStatus status = store->journalStatus(library);
    EXPECT_EQ(status.active, (JournalStatus::Counts{1, 1}));
    // No "attention" folder: nothing in it.
    EXPECT_EQ(status.attention, (JournalStatus::Counts{0, 0}));
    EXPECT_EQ(status.history, (JournalStatus::Counts{1, 1}));
    ASSERT_TRUE(status.oldestActiveModification);
    const auto expected = fs::file_time_type::clock::to_sys(older);
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*status.oldestActiveModification),
              std::chrono::floor<std::chrono::seconds>(expected));

    // "active" holding neither kind of record has no oldest record.
    fs::remove(active / "A.json");
    fs::remove(active / "B.corrupt");
    EXPECT_EQ(store->journalStatus(library).oldestActiveModification, std::nullopt);
    // The support report asks through its port.
    JournalStatusSource& source = *store;
    EXPECT_EQ(source.journalStatus(library).history, (JournalStatus::Counts{1, 1}));
}

TEST_F(BubbleStoreHealthTest, AStoredReportIsAnsweredForADayUnlessForced) {
    EXPECT_EQ(store->healthReport(library), std::nullopt);

    const LibraryHealthReport first = store->runHealthCheck(library);
    EXPECT_EQ(first.summary.reportFile, "health-2026-03-01.json");
    EXPECT_EQ(first.summary.history, 0);
    EXPECT_EQ(store->healthReport(library), first);

    // A record archived since: an unforced check within the day does not look.
    velto::test::writeFile(journalFolder() / "history" / "A.json", "{}");
    advance(std::chrono::hours(23));
    EXPECT_EQ(store->runHealthCheck(library, false), first);

    const LibraryHealthReport forced = store->runHealthCheck(library, true);
    EXPECT_EQ(forced.summary.history, 1);
    EXPECT_NE(forced.summary.checkedAt, first.summary.checkedAt);
    EXPECT_EQ(store->healthReport(library), forced);

    // A day after the last check, an unforced check runs again.
    velto::test::writeFile(journalFolder() / "history" / "B.json", "{}");
    advance(std::chrono::hours(24));
    EXPECT_EQ(store->runHealthCheck(library).summary.history, 2);
    EXPECT_EQ(store->healthReport(library)->summary.reportFile, "health-2026-03-03.json");
}

TEST_F(BubbleStoreHealthTest, ACheckIsRefusedWhileTheLibraryIsPaused) {
    const LibraryPause pause = gate->beginPause(LibraryGateSnapshot::Intent::startup());
    EXPECT_ANY_THROW(store->runHealthCheck(library, true));
    EXPECT_ANY_THROW(store->checkInternalIntegrity(library));
    pause.cancel();
    EXPECT_EQ(store->healthReport(library), std::nullopt);
}

TEST_F(BubbleStoreHealthTest, AnOutsideChangeIsFoundOnceAndPutBack) {
    const base::Uuid uuid = bubble(library / "A");
    fs::create_directories(layout.directory(uuid));
    const fs::path skill = layout.skill(uuid);
    velto::test::writeFile(skill, "accepted\n");
    integrity->accept(skill, std::nullopt);
    velto::test::writeFile(skill, "changed outside\n");

    const std::vector<InternalTamper> found = store->checkInternalIntegrity(library);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bubble, uuid);
    EXPECT_TRUE(store->checkInternalIntegrity(library).empty());

    store->restoreInternalVersion(found[0], library);
    EXPECT_EQ(fileText(skill), "accepted\n");
    EXPECT_EQ(store->journalStatus(library).history.json, 1);
}

}  // namespace
}  // namespace velto::core
