#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VeltoBase/Time/Calendar.hpp"
#include "VeltoCore/Schedule/TriggerParser.hpp"

namespace velto::core {
namespace {

// The compiled trigger patterns are built on first use; every ctest process starts fresh,
// so these threads race for that first use.
TEST(TriggerParserConcurrency, ParsesFromManyThreadsAtOnce) {
    const base::Calendar calendar("Asia/Shanghai");
    const auto start = calendar.instant({.year = 2025, .month = 1, .day = 1});
    ASSERT_TRUE(start.has_value());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string texts[] = {"每周一、三、五 10:00", "每月15号下午3点半", "９：３０",
                                         "晚上8点"};
            for (int i = 0; i < 50; ++i) {
                const auto weekly = TriggerParser::parse(texts[(t + i) % 3]);
                if (!weekly || !weekly->nextFire(*start, calendar)) ++wrong;
                if (TriggerParser::parse(texts[3])) ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velto::core
