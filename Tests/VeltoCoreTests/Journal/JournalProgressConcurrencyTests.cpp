#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoCore/Journal/JournalProgress.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace progressconcurrency {

using Value = JournalProgress::Value;

std::int64_t indexOf(const Value& value) {
    return value ? value->stepIndex : -1;
}

ChangeProgress change(std::int64_t index) {
    return ChangeProgress{
        base::Uuid::randomNonSecret(), ChangeKind::move, "移动", index, 1'000'000, {},
        ChangeInitiator::user};
}

// The journal's lock as the journal holds it while it publishes; each thread knows whether
// it holds it, so subscriber code can tell that it does not run under it.
struct Journal {
    std::mutex mutex;
    std::int64_t sequence = 0;
    JournalProgress progress{[] { return JournalProgress::Date(); }};

    static bool& holding() {
        thread_local bool held = false;
        return held;
    }

    void publishNext() {
        JournalProgress::Delivery delivery;
        std::lock_guard guard(mutex);
        holding() = true;
        delivery = progress.publish(change(++sequence));
        holding() = false;
    }

    void retire() {
        JournalProgress::Delivery delivery;
        std::lock_guard guard(mutex);
        holding() = true;
        delivery = progress.finishAll();
        holding() = false;
    }
};

TEST(JournalProgressConcurrency, PublishersSubscribersCancellationsAndRetirementsRace) {
    Journal journal;
    std::atomic<bool> stop{false};
    std::atomic<int> underLock{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<long> delivered{0};

    // Callback subscribers that come and go; their callbacks check the lock and the order.
    auto callbackChurn = [&] {
        while (!stop.load()) {
            std::int64_t last = -2;
            bool first = true;
            auto subscription = journal.progress.progress(
                base::InlineExecutor::shared(),
                [&](Value value) {
                    if (Journal::holding()) underLock.fetch_add(1);
                    const std::int64_t index = indexOf(value);
                    if (!first && index <= last) outOfOrder.fetch_add(1);
                    first = false;
                    last = index;
                    delivered.fetch_add(1);
                },
                [&] {
                    if (Journal::holding()) underLock.fetch_add(1);
                });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            subscription.cancel();
        }
    };
    // Readers that block in next() and drop their stream after a few values.
    auto reader = [&] {
        while (!stop.load()) {
            auto subscription = journal.progress.progress([&](base::StreamTermination why) {
                if (Journal::holding()) underLock.fetch_add(1);
                // A retirement ends the stream; answering with a publish takes the lock.
                if (why == base::StreamTermination::finished) journal.publishNext();
            });
            std::optional<std::int64_t> last;
            for (int i = 0; i < 20 && !stop.load(); ++i) {
                auto value = subscription.tryNext();
                if (!value) {
                    if (subscription.isFinished()) break;
                    std::this_thread::yield();
                    continue;
                }
                const std::int64_t index = indexOf(*value);
                if (last && index <= *last) outOfOrder.fetch_add(1);
                last = index;
                delivered.fetch_add(1);
            }
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back(callbackChurn);
    for (int i = 0; i < 2; ++i)
        threads.emplace_back(reader);
    std::vector<std::thread> publishers;
    for (int i = 0; i < 3; ++i) {
        publishers.emplace_back([&] {
            for (int n = 0; n < 1500; ++n) {
                journal.publishNext();
                if (n % 500 == 499) journal.retire();
            }
        });
    }
    for (auto& thread : publishers)
        thread.join();
    stop = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(underLock.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(journal.progress.subscriberCount(), 0u) << "every ended subscription is forgotten";
    EXPECT_GE(indexOf(journal.progress.current()), 4500);
}

TEST(JournalProgressConcurrency, ACallbackThatPublishesAgainWhileOthersPublishNeverDeadlocks) {
    Journal journal;
    std::atomic<int> seen{0};
    std::atomic<int> underLock{0};
    auto echo = journal.progress.progress(base::InlineExecutor::shared(), [&](Value value) {
        if (Journal::holding()) underLock.fetch_add(1);
        // Every hundredth value is answered with another publish, as a journal might from
        // code its subscriber reaches.
        if (indexOf(value) % 100 == 0) journal.publishNext();
        seen.fetch_add(1);
    });
    std::vector<std::thread> publishers;
    for (int i = 0; i < 4; ++i) {
        publishers.emplace_back([&] {
            for (int n = 0; n < 500; ++n)
                journal.publishNext();
        });
    }
    for (auto& thread : publishers)
        thread.join();
    echo.cancel();
    EXPECT_EQ(underLock.load(), 0);
    EXPECT_GE(seen.load(), 2001);
}

}  // namespace progressconcurrency
}  // namespace
}  // namespace velto::core
