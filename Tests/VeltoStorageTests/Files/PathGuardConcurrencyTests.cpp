#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"

namespace velto::storage {
namespace {

TEST(PathGuardConcurrency, TrustedRootsChangeWhileOtherThreadsGuard) {
    velto::test::TempDir temp;
    std::filesystem::create_directories(temp / "lib" / "notes");
    const std::filesystem::path inside = temp / "lib" / "notes" / "a.md";
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 300; ++i) {
                    try {
                        PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), inside);
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                PathGuard::trustRoot(velto::test::realFileSystem(), temp / "lib");
                PathGuard::forgetRoot(temp / "lib");
                auto held = PathGuard::openRoot(velto::test::realFileSystem(), temp / "lib");
            }
        });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(PathGuard::trustedBase(inside.native()));
}

}  // namespace
}  // namespace velto::storage
