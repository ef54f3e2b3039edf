#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Files/FileLister.hpp"

namespace velto::core {
namespace {

using test::TempDir;
using test::writeFile;

TEST(FileListerConcurrency, CancelledTaskStopsAtTheNextFolder) {
    TempDir dir;
    writeFile(dir / "a" / "b" / "c.txt", "x");
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    std::atomic<bool> started{false};
    base::Task task([&] {
        started = true;
        while (!base::TaskBase::isCancelled())
            std::this_thread::yield();
        lister.recent(dir.path(), 5);
    });
    while (!started)
        std::this_thread::yield();
    task.cancel();
    EXPECT_THROW(task.get(), base::CancellationError);

    base::Task counting([&] {
        while (!base::TaskBase::isCancelled())
            std::this_thread::yield();
        return lister.counts(dir.path());
    });
    counting.cancel();
    EXPECT_TRUE(counting.get().empty());
    ASSERT_TRUE(lister.lastError().has_value());
    EXPECT_EQ(lister.lastError()->kind(), LibraryError::Kind::unreadable);
    EXPECT_EQ(lister.lastError()->url(), dir.path());
}

TEST(FileListerConcurrency, OneListerServesManyThreads) {
    TempDir dir;
    for (int i = 0; i < 20; ++i)
        writeFile(dir / ("f" + std::to_string(i)) / "x.txt", "x");
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    std::vector<base::Task<int>> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([&, t] {
            int found = 0;
            for (int i = 0; i < 20; ++i) {
                if (t % 2 == 0) {
                    found += static_cast<int>(lister.counts(dir.path()).size());
                    (void)lister.lastError();
                } else {
                    found += static_cast<int>(lister.search("x", dir.path(), 100).size());
                }
            }
            return found;
        });
    }
    for (auto& task : tasks)
        EXPECT_EQ(task.get(), 400);
    EXPECT_FALSE(lister.lastError().has_value());
}

}  // namespace
}  // namespace velto::core
