#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::TempDir;

TEST(DirectoriesConcurrency, CreatorsOfOneFolderDoNotFailEachOther) {
    TempDir temp;
    Directories directories(StorageEnvironment::system(velto::test::realFileSystem()));
    fs::path folder = temp / "a" / "b" / "c";
    std::vector<int> results(8, -1);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                try {
                    directories.create(folder);
                    results[i] = 0;
                } catch (...) {
                    results[i] = 1;
                }
            });
        }
    }
    for (int r : results)
        EXPECT_EQ(r, 0);
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace velto::storage
