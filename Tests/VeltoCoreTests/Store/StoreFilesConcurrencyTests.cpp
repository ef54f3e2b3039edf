#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "NoIntegrity.hpp"

namespace velto::core::store_files_concurrency_tests {
namespace {

namespace fs = std::filesystem;

// Writers of one file, each through its own copy of the store, end with one complete
// version and no staging file; touches from several threads are all counted.
TEST(StoreFilesConcurrency, ConcurrentWritersOfOneFileEndWithOneCompleteVersion) {
    test::TempDir dir;
    const StoreLayout layout{dir / "pkg" / "bubbles"};
    fs::create_directories(layout.bubbles());
    const auto counters = std::make_shared<StoreCounters>();
    const StoreFiles files =
        StoreFiles::open(layout, storage::StorageEnvironment::system(test::realFileSystem()),
                         LibraryGate::create(), counters, std::make_shared<NoIntegrity>());
    const base::Uuid bubble = *base::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    const fs::path target = layout.memory(bubble);
    constexpr int kWriters = 4;
    constexpr int kRounds = 20;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
            const StoreFiles mine = files;
            const std::string content(4096, static_cast<char>('a' + writer));
            for (int round = 0; round < kRounds; ++round) {
                mine.write(content, target);
                mine.touch(base::Uuid::random(), dir / "lib" / std::to_string(writer),
                           std::to_string(round), StoreFiles::Time{}, std::nullopt);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    const std::string result = test::readFile(target);
    ASSERT_EQ(result.size(), 4096u);
    EXPECT_EQ(result.find_first_not_of(result.front()), std::string::npos);
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        EXPECT_FALSE(entry.path().filename().native().starts_with(".write-")) << entry.path();
    }
    EXPECT_EQ(counters->snapshot().originTouches, kWriters * kRounds);
}

}  // namespace
}  // namespace velto::core::store_files_concurrency_tests
