// The crash harness's check that the change after a recovery cleared what an interrupted one
// left behind: each kind of leftover, alone in an otherwise clean world, is reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessWorld.hpp"

namespace velto::core::harness {
namespace {

TEST(HarnessLeftovers, EveryKindOfLeftoverIsReported) {
    HarnessScratch scratch;
    const base::Uuid id = base::Uuid::random();
    int worlds = 0;
    const auto fresh = [&] {
        HarnessWorld world(scratch.places(), "leftovers" + std::to_string(++worlds));
        world.create();
        fs::create_directories(world.journalFolder() / "active");
        velto::test::writeFile(world.journalFolder() / "active" / "kept.json", "{}");
        velto::test::writeFile(world.library / "kept.md", "kept");
        return world;
    };
    {
        const HarnessWorld clean = fresh();
        EXPECT_TRUE(leftoversOf(clean, id, true).empty());
    }

    const auto libraryStaging = [&](const HarnessWorld& w) {
        return w.library / ".velto" / "trash-staging" / id.uuidString();
    };
    const auto packageStaging = [&](const HarnessWorld& w) {
        return w.journalFolder().parent_path() / "trash-staging" / id.uuidString();
    };
    struct Case {
        const char* name;
        std::function<void(const HarnessWorld&)> leave;
        bool journalsOwn;  // reported only where the journal clears its own leftovers
    };
    const std::vector<Case> cases = {
        {"a write temporary in the library",
         [](const HarnessWorld& w) { velto::test::writeFile(w.library / "a.md.tmp", ""); }, false},
        {"a copy staging folder in the library",
         [&](const HarnessWorld& w) {
             fs::create_directories(w.library / (".velto-copy-" + id.uuidString() + "-0"));
         },
         false},
        {"a write temporary in the trash",
         [](const HarnessWorld& w) { velto::test::writeFile(w.trash / "files" / "b.tmp", ""); },
         false},
        {"an item still staged in the library",
         [&](const HarnessWorld& w) {
             velto::test::writeFile(libraryStaging(w) / "0" / "item.md", "");
         },
         false},
        {"an item still staged in the package",
         [&](const HarnessWorld& w) {
             velto::test::writeFile(packageStaging(w) / "0" / "item.md", "");
         },
         false},
        {"a record temporary",
         [](const HarnessWorld& w) {
             velto::test::writeFile(w.journalFolder() / "active" / "R.json.tmp", "");
         },
         true},
        {"a blob temporary",
         [](const HarnessWorld& w) {
             velto::test::writeFile(w.journalFolder() / "blobs" / "x.tmp", "");
         },
         true},
        {"a temporary beside the journal folder",
         [](const HarnessWorld& w) {
             velto::test::writeFile(w.journalFolder().parent_path() / "fixups.tmp", "");
         },
         true},
        {"an emptied staging folder in the library",
         [&](const HarnessWorld& w) { fs::create_directories(libraryStaging(w)); }, true},
        {"an emptied staging folder in the package",
         [&](const HarnessWorld& w) { fs::create_directories(packageStaging(w)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HarnessWorld world = fresh();
        c.leave(world);
        EXPECT_FALSE(leftoversOf(world, id, true).empty());
        EXPECT_EQ(leftoversOf(world, id, false).empty(), c.journalsOwn);
    }
    if (scratch.places().other) {
        const HarnessWorld world = fresh();
        velto::test::writeFile(*world.other / "c.tmp", "");
        EXPECT_FALSE(leftoversOf(world, id, false).empty());
    }
}

}  // namespace
}  // namespace velto::core::harness
