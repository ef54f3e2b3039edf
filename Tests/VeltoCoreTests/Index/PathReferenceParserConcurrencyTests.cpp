#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "VeltoCore/Index/PathReferenceParser.hpp"

namespace velto::core::pathreferenceparserconcurrencytest {
namespace {

// One parser shared by threads that parse documents of several folders at once: the first
// use compiles the shared pattern, and the spaced-target patterns of each folder are
// compiled and cached while others read the cache.
TEST(PathReferenceParserConcurrencyTest, ThreadsShareOneParser) {
    std::map<std::string, PathReferenceTarget> targets;
    for (int i = 0; i < 8; ++i) {
        targets[fmt::format("AAAAAAAA-0000-4000-8000-{:012}", i)] = PathReferenceTarget{
            .path = fmt::format("/L/Bubble {}", i), .present = true, .aliases = {}};
    }
    const PathReferenceParser parser("/L", targets, {}, "/home/u");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const int folder = (t + round) % 8;
                const std::string file = fmt::format("/L/Bubble {}/sub {}/n.md", folder, round % 5);
                const std::string text =
                    fmt::format("see /L/Bubble {}/a.md and ../../Bubble {}/b.md\n/usr/bin/env",
                                (folder + 1) % 8, (folder + 2) % 8);
                const PathReferenceParser::Result result = parser.parse(text, file);
                if (result.references.size() != 2 || result.unresolved.size() != 1) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velto::core::pathreferenceparserconcurrencytest
