#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCoreTests/Index/FileEventWatcherTestSupport.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::watcherconcurrencytests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folders and files come and go in the library while watchers start and stop.
TEST(FileEventWatcherConcurrencyTest, StartsAndStopsWhileTheLibraryChanges) {
    test::TempDir dir;
    const fs::path library = dir.path() / "lib";
    fs::create_directories(library / "A");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            const fs::path folder = library / "A" / std::to_string(i % 7);
            std::error_code ignored;
            fs::create_directories(folder / "inner", ignored);
            std::ofstream(folder / "inner/file.txt") << i;
            if (i % 3 == 0) fs::remove_all(folder, ignored);
            if (i % 5 == 0) fs::rename(library / "A/1", library / "A/renamed", ignored);
        }
    });
    for (int round = 0; round < 20; ++round) {
        indextest::EventCollector events;
        FileEventWatcher watcher(library, {}, events.failed(), events.handler(),
                                 test::realFileSystem(), base::ContinuousClock::shared());
        std::this_thread::sleep_for(round % 2 == 0 ? 5ms : 60ms);
        watcher.stop();
        const std::size_t batches = events.batchCount();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(events.batchCount(), batches);
    }
    done.store(true);
    writer.join();
}

// The owner may stop the watcher from inside the handler, on the watcher's own thread.
TEST(FileEventWatcherConcurrencyTest, StopFromTheHandler) {
    test::TempDir dir;
    const fs::path library = dir.path() / "lib";
    fs::create_directories(library);
    std::atomic<int> calls{0};
    std::unique_ptr<FileEventWatcher> watcher;
    std::atomic<FileEventWatcher*> target{nullptr};
    watcher = std::make_unique<FileEventWatcher>(
        library, std::vector<fs::path>{}, [](std::exception_ptr) {},
        [&](std::vector<LibraryFileEvent>) {
            calls.fetch_add(1);
            if (FileEventWatcher* w = target.load()) w->stop();
        },
        test::realFileSystem(), base::ContinuousClock::shared());
    target.store(watcher.get());
    for (int i = 0; i < 5; ++i) {
        std::ofstream(library / ("f" + std::to_string(i))) << i;
        std::this_thread::sleep_for(80ms);
    }
    EXPECT_EQ(calls.load(), 1);
    watcher.reset();
}

// Polling passes run on the watcher's thread while the owner stops it.
TEST(FileEventWatcherConcurrencyTest, PollingStopsWhileAPassRuns) {
    class NoWatches : public storage::RealFileSystem {
    public:
        int inotifyAddWatch(int, const char*, uint32_t) override { return -ENOSPC; }
    };
    test::TempDir dir;
    const fs::path library = dir.path() / "lib";
    for (int i = 0; i < 200; ++i)
        fs::create_directories(library / std::to_string(i));
    FileEventWatcher::Options options;
    options.minimumPollInterval = 1ms;
    for (int round = 0; round < 10; ++round) {
        indextest::EventCollector events;
        FileEventWatcher watcher(library, {}, events.failed(), events.handler(),
                                 std::make_shared<NoWatches>(), base::ContinuousClock::shared(),
                                 options);
        std::ofstream(library / "changing.txt") << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        watcher.stop();
    }
}

}  // namespace
}  // namespace velto::core::watcherconcurrencytests
