#include "VeltoBase/Concurrency/SerialQueue.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velto::base {
namespace {

class TestFailure : public Error {
public:
    TestFailure() : Error("test failure") {}
};

TEST(SerialQueueConcurrency, ReturnsResultsAndCarriesExceptions) {
    SerialQueue queue("results");
    auto value = queue.submit([] { return std::string("value"); });
    auto nothing = queue.submit([] {});
    auto failure = queue.submit([]() -> int { throw TestFailure(); });
    EXPECT_EQ(value.get(), "value");
    EXPECT_NO_THROW(nothing.get());
    EXPECT_THROW(failure.get(), TestFailure);
}

TEST(SerialQueueConcurrency, StrictFifoUnderConcurrentSubmitters) {
    constexpr int kSubmitters = 8;
    constexpr int kJobsEach = 500;
    SerialQueue queue("fifo");
    std::mutex ticketMutex;
    int nextTicket = 0;
    std::vector<int> ran;  // touched only by queue jobs
    std::vector<int> perSubmitterLast(kSubmitters, -1);
    bool perSubmitterOrdered = true;
    std::latch start(kSubmitters);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            start.arrive_and_wait();
            for (int j = 0; j < kJobsEach; ++j) {
                // The ticket and the submission are one step, so ticket order is submit order.
                std::lock_guard lock(ticketMutex);
                const int ticket = nextTicket++;
                queue.execute([&, ticket, s, j] {
                    ran.push_back(ticket);
                    if (perSubmitterLast[s] >= j) perSubmitterOrdered = false;
                    perSubmitterLast[s] = j;
                });
            }
        });
    }
    for (auto& t : submitters)
        t.join();
    queue.submit([] {}).get();
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kSubmitters * kJobsEach));
    for (std::size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i], static_cast<int>(i));
    EXPECT_TRUE(perSubmitterOrdered);
}

TEST(SerialQueueConcurrency, OneJobAtATime) {
    SerialQueue queue("exclusive");
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> submitters;
    std::vector<Future<void>> futures(4 * 200);
    for (int s = 0; s < 4; ++s) {
        submitters.emplace_back([&, s] {
            for (int j = 0; j < 200; ++j) {
                futures[s * 200 + j] = queue.submit([&] {
                    const int now = inside.fetch_add(1) + 1;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : submitters)
        t.join();
    for (auto& f : futures)
        f.get();
    EXPECT_EQ(most.load(), 1);
}

TEST(SerialQueueConcurrency, KnowsWhenItIsCurrent) {
    SerialQueue first("first");
    SerialQueue second("second");
    EXPECT_FALSE(first.isCurrent());
    auto seen = first.submit([&] { return std::pair(first.isCurrent(), second.isCurrent()); });
    EXPECT_EQ(seen.get(), std::pair(true, false));
}

TEST(SerialQueueConcurrency, WaitingForOwnLaterJobIsRefusedNotDeadlocked) {
    SerialQueue queue("self");
    auto outer = queue.submit([&queue] {
        auto inner = queue.submit([] { return 1; });
        return inner.get();  // would never end
    });
    EXPECT_THROW(outer.get(), std::logic_error);
}

TEST(SerialQueueConcurrency, WaitingForAnotherQueueIsFine) {
    SerialQueue first("first");
    SerialQueue second("second");
    auto outer = first.submit([&] { return second.submit([] { return 5; }).get() + 1; });
    EXPECT_EQ(outer.get(), 6);
}

TEST(SerialQueueConcurrency, DestructionRunsQueuedJobs) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("drain");
        std::latch release(1);
        queue.execute([&] { release.wait(); });
        for (int i = 0; i < 100; ++i)
            queue.execute([&] { ran.fetch_add(1); });
        release.count_down();
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueueConcurrency, JobsSubmittedDuringDestructionAreRefused) {
    auto queue = std::make_unique<SerialQueue>("closing");
    SerialQueue* const raw = queue.get();
    std::latch running(1);
    std::atomic<bool> refusedSeen{false};
    raw->execute([&] {
        running.count_down();
        // Keep submitting until the destructor on the other thread closes the queue;
        // accepted jobs simply run after this one.
        for (;;) {
            auto future = raw->submit([] {});
            if (future.isReady()) {
                try {
                    future.get();
                } catch (const BrokenPromise&) {
                    refusedSeen = true;
                }
                return;
            }
            std::this_thread::yield();
        }
    });
    running.wait();
    std::thread destroyer([&] { queue.reset(); });
    destroyer.join();
    EXPECT_TRUE(refusedSeen.load());
}

TEST(SerialQueueConcurrency, QueueReleasedByItsOwnJobFinishesItsWork) {
    auto queue = std::make_shared<SerialQueue>("released by its job");
    std::latch release(1);
    Promise<void> laterJob;
    auto laterJobRan = laterJob.future();
    // The first job holds the last reference once the test drops its own: the queue is
    // destroyed on its worker when that job's captures are released.
    queue->execute([keep = queue, &release] { release.wait(); });
    queue->execute([laterJob]() mutable { laterJob.setValue(); });
    queue.reset();
    release.count_down();
    EXPECT_NO_THROW(laterJobRan.get());
}

TEST(SerialQueueConcurrency, WorkerRestartsAfterIdling) {
    // A zero idle lifetime ends the worker whenever the queue runs dry, so most of these
    // round trips start a fresh worker and join the previous one.
    SerialQueue queue("restart", std::chrono::milliseconds(0));
    int total = 0;
    for (int i = 0; i < 300; ++i)
        total += queue.submit([i] { return i; }).get();
    EXPECT_EQ(total, 300 * 299 / 2);
}

TEST(SerialQueueConcurrency, EscapingExceptionDoesNotStopTheQueue) {
    std::mutex mutex;
    std::vector<std::string> reported;
    setUncaughtJobErrorHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            reported.emplace_back(e.what());
        }
    });
    {
        SerialQueue queue("throws");
        queue.execute([] { throw TestFailure(); });
        EXPECT_EQ(queue.submit([] { return 2; }).get(), 2);
    }
    setUncaughtJobErrorHandler(nullptr);
    EXPECT_EQ(reported, std::vector<std::string>{"test failure"});
}

}  // namespace
}  // namespace velto::base
