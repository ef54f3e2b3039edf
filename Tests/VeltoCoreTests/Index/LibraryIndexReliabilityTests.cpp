// A real index watching a real library through the system's file event source, under what
// goes wrong in the field: the library folder deleted or locked while watched, the kernel's
// event queue overflowing, a large copy landing in a Bubble, links that lead out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCore/Index/LibraryCache.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCoreTests/Index/LibraryIndexTestSupport.hpp"

namespace velto::core::indexreliability {
namespace {

namespace fs = std::filesystem;
using indextest::eventually;
using indextest::LibraryFixture;
using indextest::nextWithin;
using namespace std::chrono_literals;

std::vector<std::string> bubbleIDs(const LibraryTree& tree) {
    std::vector<std::string> result;
    for (const Bubble& bubble : tree.allBubbles())
        result.push_back(bubble.id().rawValue());
    std::ranges::sort(result);
    return result;
}

template <class Error>
std::optional<Error> errorOf(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Error& caught) {
        return caught;
    } catch (...) {
    }
    return std::nullopt;
}

// What the index is told at its watch boundaries: every path delivered, whether a delivery
// asked for a full scan, how many batches were taken and the largest of them. Cheap, since
// it runs on the watcher's thread; it outlives the index's hold on it.
class WatchLog {
public:
    explicit WatchLog(LibraryIndex& index, fs::path counted = {})
        : data_(std::make_shared<Data>()) {
        data_->countedPrefix = counted.empty() ? std::string() : counted.native() + "/";
        index.setWatchObserver([data = data_](const LibraryIndex::WatchBoundary& boundary) {
            std::lock_guard lock(data->mutex);
            if (boundary.kind == LibraryIndex::WatchBoundary::Kind::batch) {
                ++data->batches;
                data->largestBatch = std::max(data->largestBatch, boundary.events.size());
                for (const LibraryFileEvent& event : boundary.events)
                    data->batched.insert(event.url.native());
            }
            if (boundary.kind != LibraryIndex::WatchBoundary::Kind::callback) return;
            for (const LibraryFileEvent& event : boundary.events) {
                const bool added = data->paths.insert(event.url.native()).second;
                if (added && !data->countedPrefix.empty() &&
                    event.url.native().starts_with(data->countedPrefix)) {
                    ++data->counted;
                }
                data->fullScans += event.requiresFullScan ? 1 : 0;
            }
        });
    }

    bool waitForPath(const fs::path& path) {
        return eventually([&] { return saw(path); });
    }
    bool saw(const fs::path& path) const {
        std::lock_guard lock(data_->mutex);
        return data_->paths.contains(path.native());
    }
    // Whether an event of `path` has been taken into a batch.
    bool batched(const fs::path& path) const {
        std::lock_guard lock(data_->mutex);
        return data_->batched.contains(path.native());
    }
    bool waitForFullScan() {
        return eventually([&] {
            std::lock_guard lock(data_->mutex);
            return data_->fullScans > 0;
        });
    }
    int fullScans() const {
        std::lock_guard lock(data_->mutex);
        return data_->fullScans;
    }
    bool sawAnythingBelow(const fs::path& folder) const {
        const std::string prefix = folder.native() + "/";
        std::lock_guard lock(data_->mutex);
        return std::ranges::any_of(
            data_->paths, [&](const std::string& path) { return path.starts_with(prefix); });
    }
    // Paths seen below the folder given at construction.
    std::size_t counted() const {
        std::lock_guard lock(data_->mutex);
        return data_->counted;
    }
    int batches() const {
        std::lock_guard lock(data_->mutex);
        return data_->batches;
    }
    std::size_t largestBatch() const {
        std::lock_guard lock(data_->mutex);
        return data_->largestBatch;
    }
    void forgetPaths() {
        std::lock_guard lock(data_->mutex);
        data_->paths.clear();
        data_->fullScans = 0;
    }

private:
    struct Data {
        std::mutex mutex;
        std::unordered_set<std::string> paths;
        std::unordered_set<std::string> batched;
        std::string countedPrefix;
        std::size_t counted = 0;
        int fullScans = 0;
        int batches = 0;
        std::size_t largestBatch = 0;
    };
    std::shared_ptr<Data> data_;
};

// Closes the open event window and waits until its batch has been carried out: handed to
// the committer, or failed.
void settle(LibraryFixture& library, LibraryIndex& index, const WatchLog& log,
            const indextest::FolderCommitter& committer) {
    const int before = log.batches();
    const std::exception_ptr error = index.lastError();
    library.closeWindow();
    ASSERT_TRUE(eventually([&] { return log.batches() > before; }));
    ASSERT_TRUE(eventually([&] {
        return committer.batches().size() >= static_cast<std::size_t>(log.batches()) ||
               index.lastError() != error;
    }));
    ASSERT_TRUE(eventually(
        [&] { return !index.isBusy() && library.gate()->snapshot().transactions().empty(); }));
}

// The number of calls the file system saw over a quiet spell: a watcher or an index that
// keeps retrying a missing or locked folder would make thousands.
int callsWhileQuiet(test::FaultInjectingFileSystem& files) {
    const int before = static_cast<int>(files.calls().size());
    std::this_thread::sleep_for(300ms);
    return static_cast<int>(files.calls().size()) - before;
}

TEST(LibraryIndexReliabilityTest, ALibraryDeletedWhileWatchedIsReportedAndFollowedBack) {
    auto files = std::make_shared<test::FaultInjectingFileSystem>();
    LibraryFixture library(files);
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto index = library.index(committer);
    WatchLog log(*index);
    const LibraryTree loaded = index->load();
    index->startWatching(library.library());

    fs::remove_all(library.library());
    ASSERT_TRUE(log.waitForFullScan());
    settle(library, *index, log, *committer);

    // The scan found no folder: the error says so, and the last tree stays, since a missing
    // folder is no refusal of access.
    const auto error = errorOf<LibraryError>(index->lastError());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LibraryError::Kind::rootNotFound);
    EXPECT_EQ(index->fullScanCount(), 2);
    EXPECT_EQ(index->current(), std::optional<LibraryTree>(loaded));
    EXPECT_FALSE(library.gate()->snapshot().accessFailure());
    // Nothing retries on its own.
    EXPECT_EQ(library.clock().pendingTimers(), 0u);
    EXPECT_LT(callsWhileQuiet(*files), 20);
    EXPECT_EQ(committer->scans.load(), 2);

    // The folder's return is seen through its parent and rescanned.
    log.forgetPaths();
    fs::create_directories(library.library());
    library.bubble(library.library() / "Beta");
    ASSERT_TRUE(log.waitForFullScan());
    settle(library, *index, log, *committer);
    ASSERT_TRUE(index->current());
    EXPECT_EQ(bubbleIDs(*index->current()), (std::vector<std::string>{"Beta"}));
    EXPECT_EQ(index->lastError(), nullptr);
    index->stopWatching();
}

TEST(LibraryIndexReliabilityTest, ALibraryLockedWhileWatchedDeniesAccessAndStopsWatching) {
    // As root the permission bits alone stop nothing: the file system refuses the folder as
    // the kernel refuses an ordinary user.
    auto files = std::make_shared<test::FaultInjectingFileSystem>();
    LibraryFixture library(files);
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto index = library.index(committer);
    WatchLog log(*index);
    index->load();
    auto trees = index->updates();
    index->startWatching(library.library());

    const std::string folder = library.library().string();
    const std::string name = library.library().filename().string();
    files->setHook([&](const test::FsCallInfo& call) -> long {
        const bool opening =
            call.call == test::FsCall::openat2 || call.call == test::FsCall::openat;
        // "." is the folder itself, opened below a descriptor the store holds of it.
        if (opening && (call.path == folder || call.path == name || call.path == "."))
            return -EACCES;
        return 0;
    });
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    ASSERT_TRUE(log.waitForFullScan());
    settle(library, *index, log, *committer);

    const auto failure = library.gate()->snapshot().accessFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->root(), folder);
    EXPECT_EQ(failure->cause().kind(), LibraryAccessFailure::Cause::Kind::permissions);
    EXPECT_NE(index->lastError(), nullptr);
    EXPECT_FALSE(index->current());
    EXPECT_THROW(index->load(), LibraryAccessFailure);
    EXPECT_EQ(index->fullScanCount(), 2);

    // Watching has stopped: later changes cost nothing, and nothing retries.
    files->setHook({});
    ::chmod(folder.c_str(), 0755);
    library.bubble(library.library() / "Beta");
    EXPECT_LT(callsWhileQuiet(*files), 20);
    EXPECT_EQ(library.clock().pendingTimers(), 0u);
    EXPECT_EQ(committer->scans.load(), 2);
    // The stream stays open but carries nothing more.
    EXPECT_FALSE(nextWithin(trees, 50ms));
}

// The real file system, except that the watcher's event queue can be made to overflow: the
// next read of it loses what the kernel queued and reports IN_Q_OVERFLOW instead, as the
// kernel does when its queue is full. Reads keep losing events until `recover()`.
class OverflowingFileSystem final : public storage::RealFileSystem {
public:
    int inotifyInit1(int flags) override {
        const int fd = storage::RealFileSystem::inotifyInit1(flags);
        if (fd >= 0) inotify_.store(fd);
        return fd;
    }

    ssize_t read(int fd, void* buffer, size_t count) override {
        const ssize_t got = storage::RealFileSystem::read(fd, buffer, count);
        if (fd != inotify_.load() || got <= 0) return got;
        std::lock_guard lock(mutex_);
        if (!losing_) return got;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(
                static_cast<const char*>(buffer) + at);
            if (event->len > 0) lost_.insert(event->name);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
        changed_.notify_all();
        if (reported_) return -EAGAIN;
        reported_ = true;
        struct inotify_event overflow {};
        overflow.wd = -1;
        overflow.mask = IN_Q_OVERFLOW;
        std::memcpy(buffer, &overflow, sizeof overflow);
        return sizeof overflow;
    }

    void overflow() {
        std::lock_guard lock(mutex_);
        losing_ = true;
        reported_ = false;
    }
    // Waits until an event naming `name` has been lost.
    bool waitLost(const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return lost_.contains(name); });
    }
    void recover() {
        std::lock_guard lock(mutex_);
        losing_ = false;
    }

private:
    std::atomic<int> inotify_{-1};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool losing_ = false;
    bool reported_ = false;
    std::set<std::string> lost_;
};

TEST(LibraryIndexReliabilityTest, AnOverflowedEventQueueCostsOneFullScanAndMissesNothing) {
    auto files = std::make_shared<OverflowingFileSystem>();
    LibraryFixture library(files);
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto index = library.index(committer);
    WatchLog log(*index);
    index->load();
    index->startWatching(library.library());

    library.bubble(library.library() / "Before");
    ASSERT_TRUE(log.waitForPath(library.library() / "Before"));
    settle(library, *index, log, *committer);
    ASSERT_EQ(index->subtreeScanCount(), 1);

    // The events of this Bubble are lost; only the overflow tells of them.
    files->overflow();
    library.bubble(library.library() / "Lost");
    library.bubble(library.library() / "Alpha" / "LostChild");
    ASSERT_TRUE(files->waitLost("Lost"));
    ASSERT_TRUE(files->waitLost("LostChild"));
    files->recover();
    ASSERT_TRUE(log.waitForFullScan());
    EXPECT_FALSE(log.sawAnythingBelow(library.library() / "Lost"));
    // Watching goes on, the lost folder included.
    library.bubble(library.library() / "After");
    test::writeFile(library.library() / "Lost" / "later.txt", "x");
    ASSERT_TRUE(log.waitForPath(library.library() / "After"));
    ASSERT_TRUE(log.waitForPath(library.library() / "Lost" / "later.txt"));
    settle(library, *index, log, *committer);

    EXPECT_EQ(index->fullScanCount(), 2);
    EXPECT_EQ(index->subtreeScanCount(), 1);
    EXPECT_EQ(committer->scans.load(), 2);
    ASSERT_TRUE(index->current());
    EXPECT_EQ(bubbleIDs(*index->current()),
              (std::vector<std::string>{"After", "Alpha", "Alpha/LostChild", "Before", "Lost"}));
    EXPECT_EQ(index->lastError(), nullptr);
    index->stopWatching();
}

// The system's source, with a handler that can be held shut: while it is, the watcher's
// thread reads nothing more and the kernel's own queue fills.
class HeldEventSource final : public FileEventSource {
public:
    explicit HeldEventSource(std::shared_ptr<FileEventSource> inner) : inner_(std::move(inner)) {}

    std::unique_ptr<FileEventSubscription> start(const std::vector<fs::path>& roots, Failed failed,
                                                 Handler handler) override {
        return inner_->start(roots, std::move(failed),
                             [this, handler = std::move(handler)](std::vector<LibraryFileEvent> e) {
                                 {
                                     std::unique_lock lock(mutex_);
                                     ++held_;
                                     changed_.notify_all();
                                     changed_.wait(lock, [&] { return open_; });
                                 }
                                 handler(std::move(e));
                             });
    }

    void shut() {
        std::lock_guard lock(mutex_);
        open_ = false;
        held_ = 0;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_ > 0; });
    }

private:
    std::shared_ptr<FileEventSource> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
};

TEST(LibraryIndexReliabilityTest, TheKernelsQueueOverflowingCostsOneFullScanAndMissesNothing) {
    std::size_t limit = 16384;
    if (std::FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(file, "%zu", &limit) != 1) limit = 16384;
        std::fclose(file);
    }
    if (limit > 100'000) GTEST_SKIP() << "the kernel's event queue is too long to fill cheaply";
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto held = std::make_shared<HeldEventSource>(
        std::make_shared<SystemFileEventSource>(test::realFileSystem()));
    auto index = library.index(committer, nullptr, held);
    WatchLog log(*index);
    index->load();
    index->startWatching(library.library());

    held->shut();
    test::writeFile(library.library() / "Alpha" / "first.txt", "x");
    ASSERT_TRUE(held->waitHeld());
    // More creations than the kernel queues while the watcher's thread is held.
    const fs::path many = library.library() / "Alpha";
    for (std::size_t i = 0; i < limit + 16; ++i) {
        const std::string path = (many / ("f" + std::to_string(i))).string();
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    library.bubble(library.library() / "Lost");
    held->open();
    ASSERT_TRUE(log.waitForFullScan());
    library.bubble(library.library() / "After");
    ASSERT_TRUE(log.waitForPath(library.library() / "After"));
    settle(library, *index, log, *committer);

    EXPECT_EQ(index->fullScanCount(), 2);
    EXPECT_EQ(index->subtreeScanCount(), 0);
    EXPECT_EQ(committer->scans.load(), 2);
    ASSERT_TRUE(index->current());
    EXPECT_EQ(bubbleIDs(*index->current()), (std::vector<std::string>{"After", "Alpha", "Lost"}));
    index->stopWatching();
}

TEST(LibraryIndexReliabilityTest, ALargeCopyIntoABubbleIsRescannedOncePerWindowInBoundedBatches) {
    constexpr int kFolders = 50;
    constexpr int kFilesPerFolder = 1000;
    // In memory where the system offers it: the copy is about the index, not the disk.
    std::optional<test::ScopedEnv> memory;
    if (::access("/dev/shm", W_OK | X_OK) == 0) memory.emplace("TMPDIR", "/dev/shm");
    test::TempDir outside;
    const fs::path source = outside.path() / "Copy";
    LibraryFixture library;
    library.bubble(source);
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = source / ("d" + std::to_string(f));
        library.bubble(folder);
        for (int i = 1; i < kFilesPerFolder; ++i) {
            const std::string path = (folder / ("f" + std::to_string(i) + ".txt")).string();
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto index = library.index(committer);
    const fs::path target = library.library() / "Alpha" / "Copy";
    WatchLog log(*index, target);
    index->load();
    index->startWatching(library.library());
    const int scansBefore = committer->scans.load() + committer->refreshes.load();

    std::atomic<bool> copied{false};
    std::thread copy([&] {
        const test::ProcessResult result = test::runProcess(
            {"/bin/cp", "-r", source.string(), (library.library() / "Alpha").string()});
        EXPECT_EQ(result.status, 0) << result.err;
        copied = true;
    });
    // Windows close one after the other while the copy runs. Once it is done, a marker is
    // written: events reach the index in order, so once its event is in a batch every event
    // of the copy (or the overflow that stands for them) is too.
    const fs::path marker = library.library() / "Alpha" / "copied.txt";
    bool markerWritten = false;
    int windows = 0;
    std::size_t mostInFlight = 0;
    const auto inFlight = [&] {
        return static_cast<std::size_t>(log.batches()) - committer->batches().size();
    };
    const auto idle = [&] {
        return !index->isBusy() && library.gate()->snapshot().transactions().empty() &&
               library.clock().pendingTimers() == 0 && inFlight() == 0;
    };
    // A slow machine takes longer, not more windows per copied file: bound the wait by time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool settled = false;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (copied.load() && !markerWritten) {
            test::writeFile(marker, "x");
            markerWritten = true;
        }
        if (markerWritten && log.batched(marker) && idle()) {
            settled = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
        library.clock().advance(LibraryIndex::kEventWindow);
        ++windows;
        mostInFlight = std::max(mostInFlight, inFlight());
    }
    copy.join();
    ASSERT_TRUE(settled);

    // Never more than the batch being processed: the windows that closed meanwhile left
    // their events to it instead of queueing batches of their own.
    EXPECT_LE(mostInFlight, 1u);
    EXPECT_LE(log.largestBatch(), LibraryIndex::kMaximumPendingEvents);
    const int rescans = committer->scans.load() + committer->refreshes.load() - scansBefore;
    EXPECT_GE(rescans, 1);
    EXPECT_LE(rescans, log.batches());
    EXPECT_LE(log.batches(), windows);
    // Every copied item was reported, unless the kernel dropped events and asked for the
    // full scan instead.
    if (log.fullScans() == 0) {
        EXPECT_GE(log.counted(), std::size_t{kFolders} * kFilesPerFolder);
    }
    ASSERT_TRUE(index->current());
    const std::vector<std::string> ids = bubbleIDs(*index->current());
    EXPECT_EQ(ids.size(), 2u + kFolders);
    for (int f = 0; f < kFolders; ++f)
        EXPECT_TRUE(std::ranges::binary_search(ids, "Alpha/Copy/d" + std::to_string(f)));
    index->stopWatching();
}

// A source that delivers what the test hands it.
class HandSource final : public FileEventSource {
public:
    class Stopped final : public FileEventSubscription {
    public:
        void stop() override {}
    };
    std::unique_ptr<FileEventSubscription> start(const std::vector<fs::path>&, Failed failed,
                                                 Handler handler) override {
        failed_ = std::move(failed);
        handler_ = std::move(handler);
        return std::make_unique<Stopped>();
    }
    void deliver(std::vector<LibraryFileEvent> events) { handler_(std::move(events)); }
    // Reaches the index after every delivery made before.
    void fail(std::exception_ptr error) { failed_(std::move(error)); }

private:
    Failed failed_;
    Handler handler_;
};

TEST(LibraryIndexReliabilityTest, AnOverlongWindowIsTakenAsOneFullScan) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto source = std::make_shared<HandSource>();
    auto index = library.index(committer, nullptr, source);
    std::mutex mutex;
    std::vector<std::vector<LibraryFileEvent>> batches;
    index->setWatchObserver([&](const LibraryIndex::WatchBoundary& boundary) {
        if (boundary.kind != LibraryIndex::WatchBoundary::Kind::batch) return;
        std::lock_guard lock(mutex);
        batches.push_back(boundary.events);
    });
    index->load();
    index->startWatching(library.library());

    const fs::path folder = library.library() / "Alpha";
    for (std::size_t sent = 0; sent <= LibraryIndex::kMaximumPendingEvents; sent += 1000) {
        std::vector<LibraryFileEvent> events;
        for (std::size_t i = 0; i < 1000; ++i)
            events.emplace_back(folder / ("f" + std::to_string(sent + i)), false, false, true);
        source->deliver(std::move(events));
    }
    source->deliver({{folder / "last.txt", false, false, true}});
    source->fail(std::make_exception_ptr(std::runtime_error("all delivered")));
    ASSERT_TRUE(eventually([&] { return index->lastError() != nullptr; }));
    library.closeWindow();
    ASSERT_TRUE(eventually([&] { return committer->batches().size() == 1; }));

    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(batches.size(), 1u);
        // What is left of the window: the request for a full scan, and what came after it.
        ASSERT_LE(batches[0].size(), 1001u);
        EXPECT_TRUE(batches[0][0].requiresFullScan);
        EXPECT_EQ(batches[0][0].url, committer->root().url());
    }
    EXPECT_EQ(index->fullScanCount(), 2);
    EXPECT_EQ(index->subtreeScanCount(), 0);
    index->stopWatching();
}

TEST(LibraryIndexReliabilityTest, LinksLeadingOutAreNeverFollowed) {
    test::TempDir outside;
    LibraryFixture library;
    library.bubble(outside.path() / "Elsewhere");
    library.bubble(library.library() / "Alpha");
    // A link to a folder outside, one to the library itself (a loop), and one inside a
    // Bubble to its own parent.
    fs::create_directory_symlink(outside.path(), library.library() / "Out");
    fs::create_directory_symlink(library.library(), library.library() / "Loop");
    fs::create_directory_symlink(library.library() / "Alpha", library.library() / "Alpha" / "Self");
    auto committer = library.committer();
    auto index = library.index(committer);
    WatchLog log(*index);

    // The scanner.
    const LibraryTree loaded = index->load();
    EXPECT_EQ(bubbleIDs(loaded), (std::vector<std::string>{"Alpha"}));

    // The watcher.
    index->startWatching(library.library());
    test::writeFile(outside.path() / "Elsewhere" / "outside.txt", "x");
    library.bubble(outside.path() / "Elsewhere" / "New");
    test::writeFile(library.library() / "Alpha" / "inside.txt", "x");
    ASSERT_TRUE(log.waitForPath(library.library() / "Alpha" / "inside.txt"));
    EXPECT_FALSE(log.sawAnythingBelow(library.library() / "Out"));
    EXPECT_FALSE(log.sawAnythingBelow(outside.path()));
    EXPECT_FALSE(log.sawAnythingBelow(library.library() / "Loop"));
    EXPECT_FALSE(log.sawAnythingBelow(library.library() / "Alpha" / "Self"));
    // A link made while watched is not followed either.
    fs::create_directory_symlink(outside.path() / "Elsewhere", library.library() / "Alpha" / "In");
    ASSERT_TRUE(log.waitForPath(library.library() / "Alpha" / "In"));
    test::writeFile(outside.path() / "Elsewhere" / "later.txt", "x");
    test::writeFile(library.library() / "Alpha" / "marker.txt", "x");
    ASSERT_TRUE(log.waitForPath(library.library() / "Alpha" / "marker.txt"));
    EXPECT_FALSE(log.sawAnythingBelow(library.library() / "Alpha" / "In"));
    settle(library, *index, log, *committer);
    ASSERT_TRUE(index->current());
    EXPECT_EQ(bubbleIDs(*index->current()), (std::vector<std::string>{"Alpha"}));
    index->stopWatching();

    // The cache: a tree that places a Bubble beyond a link is not shown.
    const fs::path cacheURL = library.layout().internalRoot / "libraries" / "k" / "index.json";
    const fs::path root = committer->root().url();
    std::vector<Bubble> roots = loaded.roots();
    roots.push_back(Bubble(BubbleID("Out/Elsewhere"), "Elsewhere", "Elsewhere",
                           root / "Out" / "Elsewhere", BubbleFormat::bubble, BubbleMeta{},
                           std::nullopt, std::nullopt, 0, std::nullopt, {}, false, std::nullopt));
    LibraryCache::write(test::realFileSystem(),
                        LibraryTree(root, roots, loaded.generatedAt(), loaded.warnings()),
                        cacheURL);
    auto cached = LibraryIndex::create(
        library.source(), cacheURL, library.gate(), committer, 3, library.clock(),
        std::make_shared<SystemFileEventSource>(test::realFileSystem()),
        std::make_shared<indextest::NoOwnWrites>(), false, test::realFileSystem());
    EXPECT_FALSE(cached->cachedTree());
}

}  // namespace
}  // namespace velto::core::indexreliability
