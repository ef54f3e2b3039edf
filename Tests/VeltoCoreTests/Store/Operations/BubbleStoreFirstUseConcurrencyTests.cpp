#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

// Several first uses of one library at the same moment: one journal, one index.
TEST(BubbleStoreFirstUseConcurrency, OneLibraryGetsOneJournalAndOneIndex) {
    storetest::StoreFixture fixture;
    fixture.bubble(fixture.library / "A");
    constexpr int kCallers = 6;
    std::vector<std::shared_ptr<ChangeJournal>> journals(kCallers);
    std::vector<std::shared_ptr<LibraryIndex>> indexes(kCallers);
    std::latch start(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (i % 2 == 0) {
                indexes[i] = fixture.store->index(fixture.library);
                journals[i] = fixture.store->journal(fixture.library);
            } else {
                journals[i] = fixture.store->journal(fixture.library);
                indexes[i] = fixture.store->libraryIndex(fixture.library, std::nullopt, false);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 1; i < kCallers; ++i) {
        EXPECT_EQ(journals[i], journals[0]);
        EXPECT_EQ(indexes[i], indexes[0]);
    }
    EXPECT_EQ(indexes[0]->load().allBubbles().size(), 1u);
}

}  // namespace
}  // namespace velto::core
