#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCoreTests/Index/LibraryIndexTestSupport.hpp"

namespace velto::core::indexconcurrencytests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using indextest::eventually;
using indextest::LibraryFixture;
using indextest::nextWithin;

TEST(LibraryIndexConcurrencyTest, ConcurrentReloadsShareOneScan) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto held = std::make_shared<indextest::HeldSource>(library.source());
    auto index = library.index(nullptr, held);

    base::Task<LibraryTree> first([&] { return index->reload(); });
    ASSERT_TRUE(held->waitEntered(1));
    base::Task<LibraryTree> second([&] { return index->reload(); });
    // The second reload is inside its gate entry; give it the moment it needs to join.
    ASSERT_TRUE(eventually([&] { return library.gate()->snapshot().transactions().size() == 2; }));
    std::this_thread::sleep_for(50ms);
    held->open();

    const LibraryTree a = first.get();
    const LibraryTree b = second.get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(index->fullScanCount(), 1);
    EXPECT_EQ(held->entered(), 1);
    // A reload after the shared one scans again.
    index->reload();
    EXPECT_EQ(index->fullScanCount(), 2);
}

TEST(LibraryIndexConcurrencyTest,
     TheBusyFlagGoesToWaitersInArrivalOrderAndIsReleasedWhenTheHolderThrows) {
    LibraryFixture library;
    auto index = library.index(nullptr);
    std::mutex mutex;
    std::vector<int> order;

    std::optional<LibraryIndex::Busy> holder;
    holder.emplace(*index);
    std::vector<base::Task<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            LibraryIndex::Busy busy(*index);
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        // The next one asks only once this one waits.
        ASSERT_TRUE(eventually([&] { return index->busyWaiterCount() == std::size_t(i + 1); }));
    }
    holder.reset();
    for (auto& waiter : waiters)
        waiter.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(index->isBusy());

    // A holder that throws gives the flag back on the way out.
    base::Task<void> throwing([&] {
        LibraryIndex::Busy busy(*index);
        throw std::runtime_error("the holder failed");
    });
    EXPECT_THROW(throwing.get(), std::runtime_error);
    EXPECT_FALSE(index->isBusy());
    index->reload();
    EXPECT_EQ(index->fullScanCount(), 1);
}

// The fix-up worker holds the flag and waits for the journal, which reads the index, while a
// reload waits for the flag: the reload's scan waits, nothing else does.
TEST(LibraryIndexConcurrencyTest, AWorkerHoldingTheBusyFlagNeverDeadlocksWithAReload) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto index = library.index(library.committer());
    const LibraryTree loaded = index->load();
    auto trees = index->updates();
    base::SerialQueue journal("journal");

    base::Task<void> worker([&] {
        LibraryIndex::Busy busy(*index);
        library.bubble(library.library() / "Beta");
        base::Task<LibraryTree> reload([&] { return index->reload(); });
        // The reload's scan now waits for the flag this worker holds.
        if (!eventually([&] { return index->busyWaiterCount() == 1; })) {
            throw std::runtime_error("the reload never asked for the flag");
        }
        // The journal's work needs the index; it answers while the flag is held.
        auto answered = journal.submit([&] {
            const auto tree = index->current();
            index->publishContent({BubbleID("Alpha")});
            auto contents = index->contentUpdates();
            return tree.has_value();
        });
        if (!answered.waitFor(10s) || !answered.get()) {
            throw std::runtime_error("the journal's work did not finish");
        }
        index->publish(loaded, false);
        busy.release();
        if (!reload.waitFor(10s)) throw std::runtime_error("the reload did not finish");
        if (!reload.get().bubble(BubbleID("Beta"))) throw std::runtime_error("no Beta");
    });
    ASSERT_TRUE(worker.waitFor(20s));
    worker.get();
    EXPECT_EQ(index->fullScanCount(), 2);
    EXPECT_FALSE(index->isBusy());
    const auto published = nextWithin(trees);
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->bubble(BubbleID("Beta")));
}

TEST(LibraryIndexConcurrencyTest, EventsWithinTheWindowGiveOneRescan) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto index = library.index(committer);
    std::mutex mutex;
    std::vector<fs::path> seen;
    int batches = 0;
    index->setWatchObserver([&](const LibraryIndex::WatchBoundary& boundary) {
        std::lock_guard lock(mutex);
        if (boundary.kind == LibraryIndex::WatchBoundary::Kind::batch) ++batches;
        if (boundary.kind != LibraryIndex::WatchBoundary::Kind::callback) return;
        for (const LibraryFileEvent& event : boundary.events)
            seen.push_back(event.url);
    });
    index->load();
    index->startWatching(library.library());
    auto trees = index->updates();

    // Several deliveries, all within one window of the index's clock.
    std::vector<fs::path> made;
    for (int i = 0; i < 5; ++i) {
        const fs::path child = library.library() / "Alpha" / ("Child" + std::to_string(i));
        library.bubble(child);
        made.push_back(child);
        std::this_thread::sleep_for(60ms);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return std::ranges::all_of(
            made, [&](const fs::path& path) { return std::ranges::count(seen, path) > 0; });
    }));
    library.closeWindow();

    const auto tree = nextWithin(trees);
    ASSERT_TRUE(tree);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(tree->bubble(BubbleID("Alpha/Child" + std::to_string(i))));
    EXPECT_EQ(index->subtreeScanCount(), 1);
    EXPECT_EQ(index->fullScanCount(), 1);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(batches, 1);
    }
    // The committer is handed the batch after the publication.
    EXPECT_TRUE(eventually([&] { return committer->batches().size() == 1; }));
    // The batch ran under its own lease, which has ended.
    EXPECT_TRUE(eventually([&] { return library.gate()->snapshot().transactions().empty(); }));
    index->stopWatching();
}

// Reads through the folder source and notes the leases the gate lists meanwhile.
class LeaseNotingSource final : public LibrarySource {
public:
    LeaseNotingSource(std::shared_ptr<LibrarySource> inner, std::shared_ptr<LibraryGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}

    LibraryTree readTree() override {
        std::vector<std::string> labels;
        const LibraryGateSnapshot snapshot = gate_->snapshot();
        for (const auto& lease : snapshot.transactions())
            labels.push_back(lease.label());
        {
            std::lock_guard lock(mutex_);
            leases_.push_back(std::move(labels));
        }
        return inner_->readTree();
    }
    std::vector<std::filesystem::path> storageDirectories() const override {
        return inner_->storageDirectories();
    }
    std::vector<std::string> lastLeases() const {
        std::lock_guard lock(mutex_);
        return leases_.empty() ? std::vector<std::string>{} : leases_.back();
    }

private:
    std::shared_ptr<LibrarySource> inner_;
    std::shared_ptr<LibraryGate> gate_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> leases_;
};

TEST(LibraryIndexConcurrencyTest, BackgroundWorkWaitsForTheGateAndRunsUnderItsOwnLease) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto noting = std::make_shared<LeaseNotingSource>(library.source(), library.gate());
    auto index = library.index(nullptr, noting);
    index->load();
    EXPECT_EQ(noting->lastLeases(), (std::vector<std::string>{"reload"}));

    // A batch that arrives while a library move holds the gate shut waits for admission.
    auto pause = library.gate()->beginPause(LibraryGateSnapshot::Intent::move("/elsewhere"));
    library.bubble(library.library() / "Beta");
    base::Task<void> batch([&] {
        base::TaskContext().run([&] {
            index->processInBackground({{library.library() / "Beta", true, false, true}});
        });
    });
    ASSERT_TRUE(
        eventually([&] { return library.gate()->snapshot().waitingAdmissionCount() == 1; }));
    EXPECT_EQ(index->fullScanCount(), 1);
    pause.cancel();
    batch.get();
    EXPECT_EQ(index->fullScanCount(), 2);
    EXPECT_EQ(noting->lastLeases(), (std::vector<std::string>{"库文件变化"}));
    ASSERT_TRUE(index->current());
    EXPECT_TRUE(index->current()->bubble(BubbleID("Beta")));

    index->validateInBackground();
    EXPECT_EQ(index->fullScanCount(), 3);
    EXPECT_EQ(noting->lastLeases(), (std::vector<std::string>{"后台库校验"}));
    index->cacheInBackground();
    // Every background lease has ended.
    EXPECT_TRUE(library.gate()->snapshot().transactions().empty());
}

// A source whose deliveries the test makes itself.
class HandMadeEvents final : public FileEventSource {
public:
    class Subscription final : public FileEventSubscription {
    public:
        void stop() override {}
    };

    std::unique_ptr<FileEventSubscription> start(const std::vector<fs::path>& roots, Failed,
                                                 Handler handler) override {
        std::lock_guard lock(mutex_);
        handlers_.push_back(std::move(handler));
        roots_.push_back(roots);
        return std::make_unique<Subscription>();
    }
    Handler handler(std::size_t i) {
        std::lock_guard lock(mutex_);
        return handlers_.at(i);
    }
    std::vector<fs::path> roots(std::size_t i) {
        std::lock_guard lock(mutex_);
        return roots_.at(i);
    }

private:
    std::mutex mutex_;
    std::vector<Handler> handlers_;
    std::vector<std::vector<fs::path>> roots_;
};

TEST(LibraryIndexConcurrencyTest, LateEventsOfAReplacedOrStoppedWatchAreDropped) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto events = std::make_shared<HandMadeEvents>();
    auto index = library.index(library.committer(), nullptr, events);
    std::mutex mutex;
    int callbacks = 0;
    int batches = 0;
    index->setWatchObserver([&](const LibraryIndex::WatchBoundary& boundary) {
        std::lock_guard lock(mutex);
        callbacks += boundary.kind == LibraryIndex::WatchBoundary::Kind::callback;
        batches += boundary.kind == LibraryIndex::WatchBoundary::Kind::batch;
    });
    index->load();
    index->startWatching(library.library());
    index->startWatching(library.library());
    // The library root first, then the store's folders.
    EXPECT_EQ(events->roots(1),
              (std::vector<fs::path>{library.library(), library.layout().internalRoot,
                                     library.layout().internalRoot.parent_path() / "libraries"}));
    const LibraryFileEvent full(library.library(), true, true, true);

    events->handler(0)({full});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return callbacks == 1;
    }));
    // Nothing opened a window: the clock has no timer to fire.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(library.clock().pendingTimers(), 0u);

    // The current watch's events open one; stopping drops them.
    events->handler(1)({full});
    library.clock().waitForPendingTimers(1);
    index->stopWatching();
    library.clock().advance(1s);
    events->handler(1)({full});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(library.clock().pendingTimers(), 0u);
    EXPECT_EQ(index->fullScanCount(), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(batches, 0);
}

}  // namespace
}  // namespace velto::core::indexconcurrencytests
