#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VeltoCore/Index/Committer/LegacyIndexCommitter.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

// Edits and event batches on one index at once: the busy flag keeps them apart, every edit
// lands, and the flag is free at the end.
TEST(LibraryIndexEditConcurrency, EditsAndEventBatchesTakeTurns) {
    storetest::StoreFixture fixture;
    fixture.bubble(fixture.library / "A");
    const auto index = fixture.store->libraryIndex(fixture.library, std::nullopt, false);
    const auto editor = fixture.committer(fixture.store);
    index->load();

    constexpr int kEdits = 4;
    std::vector<std::thread> threads;
    for (int i = 0; i < kEdits; ++i) {
        threads.emplace_back([&, i] {
            const fs::path folder = fixture.library / ("B" + std::to_string(i));
            const int answered = index->edit(*editor, [&](EditorWorkspace& workspace) {
                workspace.propose(fixture.newBubble(folder, base::Uuid::random()));
                return i;
            });
            EXPECT_EQ(answered, i);
        });
        threads.emplace_back([&, i] {
            const fs::path file = fixture.library / "A" / ("n" + std::to_string(i) + ".md");
            velto::test::writeFile(file, "x");
            index->process({LibraryFileEvent(file, false, false, false)});
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(index->isBusy());
    EXPECT_EQ(index->busyWaiterCount(), 0u);
    index->process({LibraryFileEvent(fixture.library, true, true, true)});
    EXPECT_EQ(index->current()->allBubbles().size(), 1u + kEdits);
}

}  // namespace
}  // namespace velto::core
