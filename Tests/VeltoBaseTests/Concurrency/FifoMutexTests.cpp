#include "VeltoBase/Concurrency/FifoMutex.hpp"

#include <latch>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velto::base {
namespace {

// Blocks until `count` callers wait on `mutex`. Spinning on a counter keeps the test free of
// sleeps; each waiter is already blocked when this returns, so arrival order is fixed.
void waitForWaiters(const FifoMutex& mutex, std::size_t count) {
    while (mutex.waitingCount() < count)
        std::this_thread::yield();
}

TEST(FifoMutexConcurrency, WaitersAcquireInArrivalOrder) {
    constexpr int kWaiters = 8;
    FifoMutex mutex;
    std::mutex orderMutex;
    std::vector<int> order;
    mutex.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            FifoMutex::Guard guard(mutex);
            std::lock_guard lock(orderMutex);
            order.push_back(i);
        });
        waitForWaiters(mutex, static_cast<std::size_t>(i) + 1);
    }
    mutex.unlock();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(mutex.isLocked());
}

TEST(FifoMutexConcurrency, ReleasingHolderCannotOvertakeAWaiter) {
    FifoMutex mutex;
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto record = [&](std::string who) {
        std::lock_guard lock(orderMutex);
        order.push_back(std::move(who));
    };
    mutex.lock();
    std::thread waiter([&] {
        mutex.lock();
        record("waiter");
        mutex.unlock();
    });
    waitForWaiters(mutex, 1);
    mutex.unlock();
    mutex.lock();  // queues behind the waiter, which already owns the mutex
    record("holder again");
    mutex.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder again"}));
}

TEST(FifoMutexConcurrency, TryLockOnlyWhenFreeAndNobodyWaits) {
    FifoMutex mutex;
    EXPECT_TRUE(mutex.tryLock());
    EXPECT_FALSE(mutex.tryLock());
    std::thread waiter([&] {
        mutex.lock();
        mutex.unlock();
    });
    waitForWaiters(mutex, 1);
    EXPECT_FALSE(mutex.tryLock());
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(FifoMutexConcurrency, CancelledWaiterLeavesTheLine) {
    FifoMutex mutex;
    mutex.lock();
    std::stop_source stop;
    bool acquired = true;
    std::thread waiter([&] { acquired = mutex.lock(stop.get_token()); });
    waitForWaiters(mutex, 1);
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(acquired);
    EXPECT_EQ(mutex.waitingCount(), 0u);
    mutex.unlock();
    EXPECT_FALSE(mutex.isLocked());
    // An already-cancelled token still takes a free mutex.
    EXPECT_TRUE(mutex.lock(stop.get_token()));
    mutex.unlock();
}

TEST(FifoMutexConcurrency, CancelledWaiterInTheMiddleKeepsTheOthersInOrder) {
    FifoMutex mutex;
    std::mutex orderMutex;
    std::vector<int> order;
    mutex.lock();
    std::stop_source stopSecond;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            const bool got = i == 1 ? mutex.lock(stopSecond.get_token()) : (mutex.lock(), true);
            if (!got) return;
            {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            }
            mutex.unlock();
        });
        waitForWaiters(mutex, static_cast<std::size_t>(i) + 1);
    }
    stopSecond.request_stop();
    while (mutex.waitingCount() != 2)
        std::this_thread::yield();
    mutex.unlock();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
}

TEST(FifoMutexConcurrency, ExcludesUnderContention) {
    FifoMutex mutex;
    long counter = 0;
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 2000; ++i) {
                FifoMutex::Guard guard(mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 2000);
}

}  // namespace
}  // namespace velto::base
