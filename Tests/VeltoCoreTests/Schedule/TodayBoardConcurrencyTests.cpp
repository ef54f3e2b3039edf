#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "VeltoCoreTests/Schedule/TodayTestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Schedule/TodayBoard.hpp"

namespace velto::core {
namespace {

using scheduletest::local;
using todaytest::record;
using todaytest::utc;

TEST(TodayBoardConcurrency, ConcurrentCallsShareNothing) {
    test::TempDir dir;
    const StoreLayout store{dir / "internal"};
    const auto calendar = base::Calendar::shanghai();
    std::vector<Bubble> roots;
    for (int i = 0; i < 40; ++i) {
        const auto uuid = *base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", i));
        for (int r = 0; r < 3; ++r) {
            test::writeFile(
                store.history(uuid) / fmt::format("{}.json", r),
                record(r == 0 ? "done" : "failed", fmt::format("2026-12-17T0{}:{:02d}:00Z", r, i)));
        }
        roots.push_back(todaytest::makeBubble(
            dir / "library", {.id = fmt::format("B{:02d}", i),
                              .trigger = fmt::format("每天 {}:{:02d}", 8 + i % 3, i % 60),
                              .uuid = uuid}));
    }
    const LibraryTree library = todaytest::makeTree(dir / "library", std::move(roots));
    const auto now = local(calendar, 2026, 12, 17, 9, 0);

    std::vector<base::Task<std::vector<TodayItem>>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.emplace_back([&] {
            return TodayBoard::items(library, now, calendar, store, *velto::test::realFileSystem());
        });
    }
    std::vector<std::vector<TodayItem>> results;
    for (auto& task : tasks)
        results.push_back(task.get());
    ASSERT_EQ(results[0].size(), 40u);
    for (const auto& result : results)
        EXPECT_EQ(result, results[0]);
    EXPECT_EQ(results[0][0].lastRunAt(), utc("2026-12-17T00:00:00Z"));
}

}  // namespace
}  // namespace velto::core
