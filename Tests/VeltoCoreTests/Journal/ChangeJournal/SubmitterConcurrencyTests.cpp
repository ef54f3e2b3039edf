#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace submitterconcurrency {

namespace fs = std::filesystem;

TEST(SubmitterConcurrency, SubmissionsAndPreparationsFromManyThreadsRunOneAtATime) {
    test::JournalFixture fixture;
    const LegacyChangeSubmitter submitter(
        std::shared_ptr<ChangeJournal>(fixture.journal.get(), [](ChangeJournal*) {}));
    const fs::path file = fixture.journal->paths().root.url() / "a.md";
    velto::test::writeFile(file, "a");
    const ChangeBasis stale{fixture.journal->generation(), {{file, std::nullopt}}};

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> foreignLeases{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            LegacyChangeSubmitter own = submitter;
            for (int i = 0; i < 20; ++i) {
                if ((t + i) % 2 == 0) {
                    const auto prepared = own.prepare([&](ScanRepairing&) {
                        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                        const LibraryGateSnapshot snapshot = fixture.journal->gate()->snapshot();
                        if (snapshot.transactions().size() != 1 ||
                            snapshot.transactions().front().label() != "prepare") {
                            foreignLeases.fetch_add(1);
                        }
                        std::this_thread::yield();
                        inside.fetch_sub(1);
                        return std::pair{t, std::optional<ChangePlan>{}};
                    });
                    EXPECT_EQ(prepared.value, t);
                } else {
                    try {
                        own.submit(ChangePlan(base::Uuid::random(), ChangeKind::create, "t",
                                              ChangeInitiator::user, PlanTime{}),
                                   stale, nullptr, {});
                    } catch (const LibrarySessionError&) {
                        refused.fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(foreignLeases.load(), 0);
    EXPECT_EQ(refused.load(), 60);
    EXPECT_TRUE(fixture.journal->gate()->snapshot().transactions().empty());
}

}  // namespace submitterconcurrency
}  // namespace
}  // namespace velto::core
