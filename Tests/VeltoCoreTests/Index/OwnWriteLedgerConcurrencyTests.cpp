#include "VeltoCore/Index/OwnWriteLedger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace ledgerconcurrency {

namespace fs = std::filesystem;

LibraryFileEvent fileEvent(const fs::path& url) {
    return LibraryFileEvent(url, false, false, false);
}

TEST(OwnWriteLedgerConcurrencyTest, RegistrationsAndQueriesFromSeveralThreads) {
    test::TempDir dir;
    base::ManualClock clock;
    OwnWriteLedger ledger(clock);
    const LibraryTree published(fs::path("/"), {}, LibraryTree::Date(std::chrono::seconds(7)), {});

    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    // Each writer owns its files; one path is shared and rewritten by all of them.
    const fs::path shared = dir / "shared.md";
    test::writeFile(shared, "start");

    std::atomic<int> misses{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                const fs::path own = dir / ("w" + std::to_string(w) + "-" + std::to_string(round));
                test::writeFile(own, "content " + std::to_string(round));
                const base::Uuid change = base::Uuid::randomNonSecret();
                ledger.registerEffects(
                    std::vector<StepEffect>{StepEffect{StepEffect::Wrote{own, std::nullopt}},
                                            StepEffect{StepEffect::Wrote{shared, std::nullopt}}},
                    change);
                ledger.acknowledge(change, published);
                // Nobody else touches this writer's file: its echo is always recognised.
                if (!ledger.isOwnWrite(fileEvent(own), &published)) misses.fetch_add(1);
            }
        });
    }
    // Readers ask about the shared path while it is registered again and again; any answer
    // is allowed, but never a data race.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!done.load())
                (void)ledger.isOwnWrite(fileEvent(shared), &published);
        });
    }
    for (int w = 0; w < kWriters; ++w)
        threads[static_cast<std::size_t>(w)].join();
    done.store(true);
    for (std::size_t t = kWriters; t < threads.size(); ++t)
        threads[t].join();

    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(ledger.count(), static_cast<std::size_t>(kWriters * kRounds + 1));
    // Every registration took its own ordinals.
    std::set<std::uint64_t> ordinals;
    for (int w = 0; w < kWriters; ++w) {
        for (int round = 0; round < kRounds; ++round) {
            const auto entry =
                ledger.entry(dir / ("w" + std::to_string(w) + "-" + std::to_string(round)));
            ASSERT_TRUE(entry.has_value());
            EXPECT_TRUE(ordinals.insert(entry->ordinal).second);
        }
    }
    EXPECT_TRUE(ordinals.insert(ledger.entry(shared)->ordinal).second);
    EXPECT_LE(*ordinals.rbegin(), static_cast<std::uint64_t>(2 * kWriters * kRounds));
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(shared), &published));
}

}  // namespace ledgerconcurrency
}  // namespace
}  // namespace velto::core
