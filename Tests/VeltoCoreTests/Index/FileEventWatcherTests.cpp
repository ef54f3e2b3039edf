#include "VeltoCore/Index/FileEventWatcher.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCoreTests/Index/FileEventWatcherTestSupport.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::watchertests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using indextest::EventCollector;

const char* const kBubbleUuid = "6f1e3c1a-1b2c-4d5e-8f90-0a1b2c3d4e5f";

void write(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

// A library with nested Bubbles, and the internal store's folders beside it.
class FileEventWatcherTest : public ::testing::Test {
protected:
    FileEventWatcherTest() {
        fs::create_directories(library / "A/B");
        fs::create_directories(store / kBubbleUuid / "history");
        fs::create_directories(libraries / "0123456789abcdef/journal");
    }

    std::unique_ptr<FileEventWatcher> start(
        std::shared_ptr<storage::FileSystem> fileSystem = test::realFileSystem(),
        base::Clock& clock = base::ContinuousClock::shared(),
        FileEventWatcher::Options options = {}) {
        return std::make_unique<FileEventWatcher>(library, std::vector<fs::path>{store, libraries},
                                                  events.failed(), events.handler(),
                                                  std::move(fileSystem), clock, options);
    }

    // Writes a file until the watcher reports it: the watches are in place after that.
    void settle() {
        write(library / "settle.txt", std::to_string(++settles));
        ASSERT_TRUE(events.waitForPath(library / "settle.txt"));
    }

    test::TempDir dir;
    fs::path library = fs::canonical(dir.path()) / "lib";
    fs::path store = fs::canonical(dir.path()) / "pkg/bubbles";
    fs::path libraries = fs::canonical(dir.path()) / "pkg/libraries";
    EventCollector events;
    int settles = 0;
};

bool has(const std::vector<LibraryFileEvent>& events, const fs::path& path, bool isDirectory,
         bool structure) {
    for (const LibraryFileEvent& e : events) {
        if (e.url == path && e.isDirectory == isDirectory &&
            e.directoryStructureChanged == structure && !e.requiresFullScan) {
            return true;
        }
    }
    return false;
}

bool mentions(const std::vector<LibraryFileEvent>& events, const std::string& fragment) {
    for (const LibraryFileEvent& e : events) {
        if (e.url.native().find(fragment) != std::string::npos) return true;
    }
    return false;
}

TEST_F(FileEventWatcherTest, ChangesInNestedBubblesArriveAsEvents) {
    auto watcher = start();
    EXPECT_FALSE(watcher->isPolling());
    const fs::path inner = library / "A/B";
    write(inner / "x.txt");
    ASSERT_TRUE(events.waitForPath(inner / "x.txt"));
    fs::rename(inner / "x.txt", inner / "y.txt");
    ASSERT_TRUE(events.waitForPath(inner / "y.txt"));
    write(inner / "y.txt", "longer content");
    fs::create_directory(inner / "C");
    ASSERT_TRUE(events.waitForPath(inner / "C"));
    fs::remove(inner / "y.txt");
    // Moved in, then removed.
    auto structural = [&] {
        int count = 0;
        for (const LibraryFileEvent& e : events.events())
            count += e.url == inner / "y.txt" && e.directoryStructureChanged ? 1 : 0;
        return count;
    };
    for (int i = 0; i < 100 && structural() < 2; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(structural(), 2);
    const auto all = events.events();
    EXPECT_TRUE(has(all, inner / "x.txt", false, true));
    EXPECT_TRUE(has(all, inner / "y.txt", false, true));
    EXPECT_TRUE(has(all, inner / "y.txt", false, false));  // the content change
    EXPECT_TRUE(has(all, inner / "C", true, true));
    for (const LibraryFileEvent& e : all)
        EXPECT_FALSE(e.requiresFullScan) << e.url;
    // Events of one burst come in few batches.
    EXPECT_LE(events.batchCount(), 8u);
}

TEST_F(FileEventWatcherTest, RenamedFolderKeepsBeingWatchedUnderItsNewName) {
    auto watcher = start();
    fs::rename(library / "A", library / "Renamed");
    ASSERT_TRUE(events.waitForPath(library / "Renamed"));
    write(library / "Renamed/B/after.txt");
    ASSERT_TRUE(events.waitForPath(library / "Renamed/B/after.txt"));
    EXPECT_FALSE(mentions(events.events(), "/lib/A/B/after.txt"));
}

TEST_F(FileEventWatcherTest, FolderTreeMadeQuicklyIsFullySeen) {
    auto watcher = start();
    const fs::path deep = library / "A/n1/n2/n3/n4";
    fs::create_directories(deep);
    std::vector<fs::path> files;
    for (fs::path folder = deep; folder != library / "A"; folder = folder.parent_path()) {
        for (int i = 0; i < 5; ++i) {
            files.push_back(folder / ("f" + std::to_string(i) + ".md"));
            write(files.back());
        }
    }
    for (const fs::path& file : files)
        EXPECT_TRUE(events.waitForPath(file)) << file;
    EXPECT_TRUE(events.waitFor([&](const LibraryFileEvent& e) {
        return e.url == library / "A/n1/n2" && e.isDirectory && e.directoryStructureChanged;
    }));
    // The deepest folder is watched now too.
    write(deep / "later.txt");
    EXPECT_TRUE(events.waitForPath(deep / "later.txt"));
    // The library, A, B and n1 to n4; the store's root and its Bubble; "libraries" and the
    // library's folder in it.
    EXPECT_EQ(watcher->watchCount(), 7u + 2u + 2u);
}

// Reads the watcher's event queue through the seam, and once armed hands it an overflow
// in place of what the kernel had queued.
class OverflowingFileSystem : public storage::RealFileSystem {
public:
    int inotifyInit1(int flags) override {
        int fd = RealFileSystem::inotifyInit1(flags);
        inotifyFd.store(fd);
        return fd;
    }
    ssize_t read(int fd, void* buffer, size_t count) override {
        if (fd == inotifyFd.load() && armed.exchange(false)) {
            ssize_t got = RealFileSystem::read(fd, buffer, count);
            if (got < 0) {
                armed.store(true);
                return got;
            }
            struct inotify_event overflow {};
            overflow.wd = -1;
            overflow.mask = IN_Q_OVERFLOW;
            std::memcpy(buffer, &overflow, sizeof overflow);
            return sizeof overflow;
        }
        return RealFileSystem::read(fd, buffer, count);
    }
    std::atomic<int> inotifyFd{-1};
    std::atomic<bool> armed{false};
};

TEST_F(FileEventWatcherTest, OverflowGivesExactlyOneFullScanAndNothingIsMissedAfter) {
    auto fileSystem = std::make_shared<OverflowingFileSystem>();
    auto watcher = start(fileSystem);
    settle();
    fileSystem->armed.store(true);
    // The events this burst queued are lost to the overflow; the folders made in it must
    // still be watched afterwards.
    fs::create_directories(library / "A/lost/deeper");
    write(library / "A/B/one.txt");
    ASSERT_TRUE(events.waitForFullScan());
    std::this_thread::sleep_for(200ms);
    write(library / "A/lost/deeper/after.txt");
    ASSERT_TRUE(events.waitForPath(library / "A/lost/deeper/after.txt"));
    int fullScans = 0;
    for (const LibraryFileEvent& e : events.events()) {
        if (e.requiresFullScan) {
            ++fullScans;
            EXPECT_EQ(e.url, library);
        }
    }
    EXPECT_EQ(fullScans, 1);
}

TEST_F(FileEventWatcherTest, RootDeletedWhileWatchedAsksForAFullScanAndIsFollowedWhenBack) {
    auto watcher = start();
    settle();
    fs::remove_all(library);
    ASSERT_TRUE(events.waitForFullScan());
    events.clear();
    fs::create_directories(library / "again");
    ASSERT_TRUE(events.waitForFullScan());
    std::this_thread::sleep_for(100ms);
    write(library / "again/x.txt");
    EXPECT_TRUE(events.waitForPath(library / "again/x.txt"));
}

TEST_F(FileEventWatcherTest, RootMovedAwayAsksForAFullScanAndItsNewPlaceIsNotFollowed) {
    auto watcher = start();
    settle();
    const fs::path away = dir.path() / "away";
    fs::rename(library, away);
    ASSERT_TRUE(events.waitForFullScan());
    std::this_thread::sleep_for(100ms);
    events.clear();
    write(away / "A/B/moved.txt");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(mentions(events.events(), "moved.txt"));
}

TEST_F(FileEventWatcherTest, RootMadeUnreadableWhileWatchedAsksForAFullScan) {
    auto watcher = start();
    settle();
    fs::permissions(library, fs::perms::none);
    EXPECT_TRUE(events.waitForFullScan());
    fs::permissions(library, fs::perms::owner_all);
}

TEST_F(FileEventWatcherTest, LinksToOutsideAreNeverFollowed) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "sub");
    fs::create_directory_symlink(outside, library / "A/linked");
    auto watcher = start();
    fs::create_directory_symlink(outside / "sub", library / "A/B/linkedLater");
    ASSERT_TRUE(events.waitForPath(library / "A/B/linkedLater"));
    write(outside / "secret.txt");
    write(outside / "sub/secret.txt");
    fs::create_directory(outside / "sub/newfolder");
    settle();
    std::this_thread::sleep_for(200ms);
    const auto all = events.events();
    EXPECT_FALSE(mentions(all, "secret"));
    EXPECT_FALSE(mentions(all, "newfolder"));
    EXPECT_TRUE(has(all, library / "A/B/linkedLater", false, true));
}

TEST_F(FileEventWatcherTest, InternalStoreIsFollowedOnlyWhereTheIndexReads) {
    auto watcher = start();
    const fs::path bubble = store / kBubbleUuid;
    write(bubble / "history/conversation.json");
    write(libraries / "0123456789abcdef/journal/record.json");
    write(bubble / "meta.json");
    write(libraries / "0123456789abcdef/library.json");
    ASSERT_TRUE(events.waitForPath(bubble / "meta.json"));
    ASSERT_TRUE(events.waitForPath(libraries / "0123456789abcdef/library.json"));
    fs::create_directories(bubble / "runs/run1");
    write(bubble / "runs/run1/out.txt");
    fs::create_directories(libraries / "fedcba9876543210");
    write(libraries / "fedcba9876543210/library.json");
    ASSERT_TRUE(events.waitForPath(libraries / "fedcba9876543210/library.json"));
    const auto all = events.events();
    EXPECT_FALSE(mentions(all, "conversation.json"));
    EXPECT_FALSE(mentions(all, "record.json"));
    EXPECT_FALSE(mentions(all, "out.txt"));
}

TEST_F(FileEventWatcherTest, HiddenFoldersAreNotWatchedButTheRecordFolderIs) {
    fs::create_directories(library / "A/.git");
    fs::create_directories(library / "A/.bubble");
    auto watcher = start();
    write(library / "A/.git/index");
    write(library / "A/.bubble/meta.json");
    ASSERT_TRUE(events.waitForPath(library / "A/.bubble/meta.json"));
    EXPECT_FALSE(mentions(events.events(), ".git/index"));
}

// The kernel has no watches to give.
class NoWatchesFileSystem : public storage::RealFileSystem {
public:
    int inotifyAddWatch(int, const char*, uint32_t) override { return -ENOSPC; }
};

TEST_F(FileEventWatcherTest, PollsWhenTheKernelGivesNoWatches) {
    FileEventWatcher::Options options;
    options.minimumPollInterval = 50ms;
    auto watcher =
        start(std::make_shared<NoWatchesFileSystem>(), base::ContinuousClock::shared(), options);
    EXPECT_TRUE(watcher->isPolling());
    EXPECT_EQ(watcher->watchCount(), 0u);
    write(library / "A/B/polled.txt");
    ASSERT_TRUE(events.waitForPath(library / "A/B/polled.txt"));
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, library / "A/link");
    write(outside / "secret.txt");
    fs::remove_all(library / "A/B");
    ASSERT_TRUE(events.waitForPath(library / "A/B"));
    EXPECT_FALSE(mentions(events.events(), "secret"));
    fs::remove_all(library);
    ASSERT_TRUE(events.waitFor(
        [&](const LibraryFileEvent& e) { return e.requiresFullScan && e.url == library; }));
}

// Watches run out while the watcher runs: a full scan, then polling.
class WatchesRunOutFileSystem : public storage::RealFileSystem {
public:
    int inotifyAddWatch(int fd, const char* path, uint32_t mask) override {
        if (exhausted.load()) return -ENOSPC;
        return RealFileSystem::inotifyAddWatch(fd, path, mask);
    }
    std::atomic<bool> exhausted{false};
};

TEST_F(FileEventWatcherTest, TurnsToPollingWhenWatchesRunOutLater) {
    auto fileSystem = std::make_shared<WatchesRunOutFileSystem>();
    FileEventWatcher::Options options;
    options.minimumPollInterval = 50ms;
    auto watcher = start(fileSystem, base::ContinuousClock::shared(), options);
    settle();
    fileSystem->exhausted.store(true);
    fs::create_directory(library / "A/unwatchable");
    ASSERT_TRUE(events.waitForFullScan());
    EXPECT_TRUE(watcher->isPolling());
    write(library / "A/unwatchable/seen.txt");
    EXPECT_TRUE(events.waitForPath(library / "A/unwatchable/seen.txt"));
}

TEST_F(FileEventWatcherTest, GathersEventsUntilTheWindowEndsOnItsClock) {
    base::ManualClock clock;
    auto watcher = start(test::realFileSystem(), clock);
    write(library / "A/one.txt");
    write(library / "A/B/two.txt");
    clock.waitForPendingTimers(1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.batchCount(), 0u);
    clock.advance(50ms);
    ASSERT_TRUE(events.waitForPath(library / "A/B/two.txt"));
    EXPECT_EQ(events.batchCount(), 1u);
    EXPECT_TRUE(has(events.events(), library / "A/one.txt", false, true));
}

TEST_F(FileEventWatcherTest, StopsPromptlyAndDeliversNothingAfter) {
    for (int i = 0; i < 50; ++i)
        fs::create_directories(library / ("A/many/" + std::to_string(i)));
    auto watcher = start();
    settle();
    const auto before = std::chrono::steady_clock::now();
    watcher->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    watcher->stop();
    events.clear();
    write(library / "A/after.txt");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.batchCount(), 0u);
}

TEST_F(FileEventWatcherTest, StopsPromptlyWhilePolling) {
    auto watcher = start(std::make_shared<NoWatchesFileSystem>());
    const auto before = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(FileEventWatcherTest, MissingRootIsFollowedUntilItAppears) {
    fs::remove_all(library);
    auto watcher = start();
    fs::create_directories(library / "A");
    ASSERT_TRUE(events.waitForFullScan());
    std::this_thread::sleep_for(100ms);
    write(library / "A/x.txt");
    EXPECT_TRUE(events.waitForPath(library / "A/x.txt"));
}

TEST_F(FileEventWatcherTest, RootThatCannotBeFollowedFailsToStart) {
    fs::remove_all(library);
    write(library);  // a file, not a folder
    try {
        start();
        FAIL() << "started";
    } catch (const LibraryError& error) {
        EXPECT_EQ(error.kind(), LibraryError::Kind::watchingFailed);
    }
}

TEST_F(FileEventWatcherTest, SystemSourceStartsAWatcherOverTheGivenFolders) {
    SystemFileEventSource source(test::realFileSystem());
    auto subscription =
        source.start({library, store, libraries}, events.failed(), events.handler());
    write(store / kBubbleUuid / "skill.md");
    EXPECT_TRUE(events.waitForPath(store / kBubbleUuid / "skill.md"));
    subscription->stop();
    EXPECT_THROW(source.start({}, events.failed(), events.handler()), std::invalid_argument);
}

}  // namespace
}  // namespace velto::core::watchertests
