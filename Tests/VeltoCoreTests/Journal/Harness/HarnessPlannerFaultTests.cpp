// Records the harness's random changes found to fail although planned without complaint.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/Runner/JournalPlan.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessDriver.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessWorld.hpp"

namespace velto::core::harness {
namespace {

// Found with seed 15 (overwrite "Bubble 2/note-2.md", then rename it). The write puts a new
// file in the old one's place through a rename, so a move planned after it must name the file
// by the written content, not by the old file's device, inode and birth time.
TEST(HarnessPlannerFaults, AMoveAfterAWriteOfTheSameFileFindsIt) {
    HarnessScratch scratch;
    HarnessWorld world(scratch.places(), "planner");
    world.create();
    velto::test::writeFile(world.library / "note.md", "old");
    auto journal = world.make();

    ChangeRecord record;
    record.id = base::Uuid::random();
    record.kind = ChangeKind::organize;
    record.title = "整理";
    record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    record.library.fileRoot = world.library.native() + "/";
    JournalPlan plan(
        std::move(record),
        StoreFiles::open(world.layout, storage::StorageEnvironment::system(world.disk)));
    plan.write(world.library / "note.md", std::vector<std::uint8_t>{'n', 'e', 'w'});
    plan.move(world.library / "note.md", world.library / "renamed.md");

    try {
        harnessDriver().run(*journal, std::move(plan).takeRecord());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(velto::test::readFile(world.library / "renamed.md"), "new");
    EXPECT_FALSE(fs::exists(world.library / "note.md"));
}

}  // namespace
}  // namespace velto::core::harness
