// The crash harness on a migration of an older Bubble folder that copies its data into the
// package, forced on one file system or because the library and the package lie on two: a
// child process is killed with SIGKILL at each hook point of the change, a fresh journal
// recovers, and the data must lie whole either in the old folder or in the package, with no
// copy staging left anywhere.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessChild.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessWorld.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "../../Store/NoIntegrity.hpp"

namespace velto::core::harness {
namespace {

using Point = JournalTestHooks::Point;

constexpr const char* kMigrationChildFilter = "--gtest_filter=HarnessMigrationChild.DISABLED_Role";

// The old folder's files, relative to it, with their contents.
const std::vector<std::pair<std::string, std::string>> kLegacyFiles = {
    {".bubble/meta.json", "{}"},
    {".bubble/a.note", "a"},
    {".bubble/sub/b.note", std::string(70000, 'b')},
    {".bubble/sub/c.note", "c"},
    {"白板/plan.board", "plan"},
};

// A world whose package lies on the other volume when `across` is set.
HarnessWorld migrationWorld(const HarnessPlaces& places, const std::string& name, bool across) {
    HarnessWorld world(places, name);
    if (across) world.layout = StoreLayout{*places.other / name / "pkg" / "bubbles"};
    return world;
}

fs::path legacyFolder(const HarnessWorld& world) {
    return world.library / "旧";
}

void setUpLegacy(const HarnessWorld& world) {
    world.create();
    for (const auto& [relative, content] : kLegacyFiles)
        velto::test::writeFile(legacyFolder(world) / relative, content);
}

// Migrates the world's old folder with a forced copy; answers the Bubble's UUID.
base::Uuid migrateLegacy(HarnessWorld& world, ChangeJournal& journal) {
    const BubbleStorage storage = BubbleStorage::open(
        world.layout, storage::AtomicFile(storage::StorageEnvironment::system(world.disk)),
        std::make_shared<NoIntegrity>());
    auto held = journal.enter();
    return journal.migrate(held,
                           LibraryMigration(legacyFolder(world), storage, std::nullopt, true));
}

std::string describePoint(const Point& point) {
    switch (point.kind()) {
        case Point::Kind::copied:
            return "copied(" + point.path() + ")";
        case Point::Kind::removed:
            return "removed(" + point.path() + ")";
        case Point::Kind::mutation:
            return "mutation(" + std::to_string(point.stepIndex()) + ")";
        default:
            return "other(" + std::to_string(point.stepIndex()) + ")";
    }
}

std::vector<std::string> copyStagingIn(const std::vector<fs::path>& tops) {
    std::vector<std::string> found;
    for (const fs::path& top : tops) {
        if (!fs::is_directory(top)) continue;
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().native().starts_with(".velto-copy-"))
                found.push_back(it->path().native());
        }
    }
    return found;
}

std::string migrationLog(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// After recovery: the record archived or parked, the data either migrated or untouched, never
// split or lost, and no staging left.
void checkMigrationRecovered(const HarnessWorld& world) {
    const fs::path journalFolder = world.journalFolder();
    std::vector<fs::path> records;
    for (const char* folder : {"active", "attention", "history"}) {
        if (!fs::is_directory(journalFolder / folder)) continue;
        for (const auto& entry : fs::directory_iterator(journalFolder / folder)) {
            if (entry.path().extension() == ".json") records.push_back(entry.path());
        }
    }
    EXPECT_TRUE(world.lockFree());
    EXPECT_EQ(copyStagingIn({world.library, world.layout.package()}), std::vector<std::string>{});
    const fs::path folder = legacyFolder(world);
    const auto marker = BubbleMarker::read(folder, *velto::test::realFileSystem());
    if (marker) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records.front().parent_path().filename(), "history");
        const ChangeRecord record =
            LegacyRecordCodec::read(records.front(), *velto::test::realFileSystem());
        EXPECT_EQ(record.status, ChangeRecord::Status::completed);
        for (const auto& [relative, content] : kLegacyFiles) {
            const fs::path at = relative.starts_with(".bubble/")
                                    ? world.layout.directory(*marker) / relative.substr(8)
                                    : world.layout.boards(*marker) / "plan.board";
            EXPECT_EQ(velto::test::readFile(at), content) << at;
        }
        EXPECT_FALSE(fs::exists(folder / ".bubble"));
        EXPECT_FALSE(fs::exists(folder / "白板"));
        EXPECT_FALSE(fs::exists(world.layout.directory(*marker) / ".velto-complete"));
        return;
    }
    for (const auto& [relative, content] : kLegacyFiles)
        EXPECT_EQ(velto::test::readFile(folder / relative), content) << relative;
    if (fs::is_directory(world.layout.internalRoot)) {
        for (const auto& entry : fs::directory_iterator(world.layout.internalRoot))
            ADD_FAILURE() << "left in the package: " << entry.path();
    }
    EXPECT_LE(records.size(), 1u);
    for (const fs::path& file : records) {
        EXPECT_NE(file.parent_path().filename(), "active") << file;
        const ChangeRecord record = LegacyRecordCodec::read(file, *velto::test::realFileSystem());
        EXPECT_NE(record.status, ChangeRecord::Status::completed);
    }
}

class HarnessMigrationTest : public ::testing::TestWithParam<bool> {
protected:
    HarnessScratch scratch;
};

TEST_P(HarnessMigrationTest, SigkillAtEveryHookPointOfACopyingMigration) {
    const bool across = GetParam();
    const HarnessPlaces places = scratch.places();
    if (across && !places.other) GTEST_SKIP() << "no second file system";

    // The points one uninterrupted migration passes.
    std::vector<std::string> points;
    {
        HarnessWorld world = migrationWorld(places, "reference", across);
        setUpLegacy(world);
        auto journal = world.make();
        journal->testHooks()->setHandler(
            [&](const Point& point) { points.push_back(describePoint(point)); });
        migrateLegacy(world, *journal);
        journal.reset();
        checkMigrationRecovered(world);
    }
    ASSERT_GT(points.size(), 4u);

    for (std::size_t n = 1; n <= points.size(); ++n) {
        // In the middle of a copy or a removal, and between a step's work and its record.
        if (!points[n - 1].starts_with("copied") && !points[n - 1].starts_with("removed") &&
            !points[n - 1].starts_with("mutation")) {
            continue;
        }
        const std::string name = "kill" + std::to_string(n);
        SCOPED_TRACE("SIGKILL at point " + std::to_string(n) + " of " +
                     std::to_string(points.size()) + ", " + points[n - 1]);
        HarnessWorld world = migrationWorld(places, name, across);
        setUpLegacy(world);
        const fs::path log = places.base / (name + ".log");
        HarnessChildProcess child = spawnHarnessChild(
            log,
            {"VELTO_HARNESS_BASE=" + places.base.native(),
             "VELTO_HARNESS_OTHER=" + (places.other ? places.other->native() : std::string()),
             "VELTO_HARNESS_WORLDS=" + name, "VELTO_HARNESS_POINTS=" + std::to_string(n),
             std::string("VELTO_HARNESS_ACROSS=") + (across ? "1" : "0")},
            true, kMigrationChildFilter);
        const bool reached = awaitReadiness(child);
        if (reached) ::kill(child.pid, SIGKILL);
        const int status = waitHarnessChild(child);
        EXPECT_TRUE(reached) << migrationLog(log);
        EXPECT_EQ(status, 128 + SIGKILL) << migrationLog(log);

        auto journal = world.make();
        try {
            auto held = journal->enter();
            journal->recover(held);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "recovery failed: " << error.what();
        }
        journal.reset();
        checkMigrationRecovered(world);
    }
}

INSTANTIATE_TEST_SUITE_P(Harness, HarnessMigrationTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "AcrossFileSystems" : "Forced");
                         });

// The child: migrates its world and, at the hook point of its number, tells the parent and
// waits to be killed there.
TEST(HarnessMigrationChild, DISABLED_Role) {
    const auto worlds = environmentValue("VELTO_HARNESS_WORLDS");
    if (!worlds) GTEST_SKIP() << "run by the harness in a child process";
    HarnessPlaces places{environmentValue("VELTO_HARNESS_BASE").value_or(""), std::nullopt};
    const std::string other = environmentValue("VELTO_HARNESS_OTHER").value_or("");
    if (!other.empty()) places.other = other;
    HarnessWorld world =
        migrationWorld(places, *worlds, environmentValue("VELTO_HARNESS_ACROSS") == "1");
    auto journal = world.make();
    const int after = std::stoi(environmentValue("VELTO_HARNESS_POINTS").value_or("0"));
    int seen = 0;
    journal->testHooks()->setHandler([&](const Point&) {
        if (++seen != after) return;
        signalReadiness();
        std::this_thread::sleep_for(kChildLimit);
    });
    migrateLegacy(world, *journal);
    FAIL() << "the migration ended before point " << after;
}

}  // namespace
}  // namespace velto::core::harness
