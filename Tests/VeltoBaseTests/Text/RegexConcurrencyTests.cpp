#include "VeltoBase/Text/Regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velto::base {
namespace {

TEST(RegexConcurrency, SharesOneCompiledPatternBetweenThreads) {
    const Regex pattern("^每月([0-9]{1,2})[日号](.*)$");
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const int day = 1 + (t * 300 + i) % 31;
                const std::string text =
                    "每月" + std::to_string(day) + "号下午" + std::to_string(t) + "点";
                const auto match = pattern.firstMatch(text);
                if (!match || match->text(1) != std::to_string(day) ||
                    match->text(2) != "下午" + std::to_string(t) + "点") {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace velto::base
