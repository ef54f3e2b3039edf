#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "VeltoCore/Files/FileKind.hpp"

namespace velto::core {
namespace {

// The extension table is built on first use; every ctest process starts fresh, so these
// threads race for that first use.
TEST(FileKindConcurrency, FirstUseFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                if (FileKind::extensionKind(std::string_view("MD")) != FileKind::markdown) ++wrong;
                if (FileKind::extensionKind(std::string_view("zip")) != FileKind::archive) ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velto::core
