#include "VeltoBase/Concurrency/MainExecutor.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoBase/Concurrency/Task.hpp"

namespace velto::base {
namespace {

class MainExecutorConcurrency : public ::testing::Test {
protected:
    void TearDown() override {
        main.setBackend(nullptr);
        while (main.runOnce()) {
        }
    }
    MainExecutor& main = MainExecutor::shared();
};

TEST_F(MainExecutorConcurrency, KnowsTheMainThread) {
    EXPECT_TRUE(MainExecutor::isMainThread());
    Task onOther([] { return MainExecutor::isMainThread(); });
    EXPECT_FALSE(onOther.get());
}

TEST_F(MainExecutorConcurrency, RunsPostedJobsInOrderOnTheMainThread) {
    std::vector<int> order;
    bool allOnMain = true;
    Task poster([&] {
        for (int i = 0; i < 100; ++i) {
            main.post([&, i] {
                allOnMain = allOnMain && MainExecutor::isMainThread();
                order.push_back(i);
            });
        }
    });
    poster.wait();
    EXPECT_EQ(main.pendingCount(), 100u);
    EXPECT_EQ(main.runPending(), 100u);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
    EXPECT_FALSE(main.runOnce());
}

TEST_F(MainExecutorConcurrency, RunPendingLeavesJobsPostedMeanwhileForLater) {
    int ran = 0;
    main.post([&] {
        ++ran;
        main.post([&] { ++ran; });
    });
    EXPECT_EQ(main.runPending(), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(main.runOnce());
    EXPECT_EQ(ran, 2);
}

TEST_F(MainExecutorConcurrency, RunUntilAFutureFromAnotherThread) {
    Promise<std::string> promise;
    auto future = promise.future();
    Task worker([promise]() mutable { promise.setValue("answer"); });
    EXPECT_EQ(main.runUntil(std::move(future)), "answer");
}

TEST_F(MainExecutorConcurrency, RunUntilAPredicateRunsJobsAsTheyArrive) {
    int count = 0;
    Task worker([&] {
        for (int i = 0; i < 10; ++i)
            main.post([&] { ++count; });
    });
    main.runUntil([&] { return count == 10; });
    EXPECT_EQ(count, 10);
}

TEST_F(MainExecutorConcurrency, RunLoopRefusesOtherThreads) {
    Task<bool> other([&] {
        try {
            main.runOnce();
        } catch (const std::logic_error&) {
            return true;
        }
        return false;
    });
    EXPECT_TRUE(other.get());
}

TEST_F(MainExecutorConcurrency, BackendIsWokenForTheFirstJobOfAnEmptyQueue) {
    struct CountingBackend : MainExecutor::Backend {
        std::atomic<int> wakeUps{0};
        void wakeUp() override { wakeUps.fetch_add(1); }
    } backend;
    main.setBackend(&backend);
    Task poster([&] {
        main.post([] {});
        main.post([] {});
    });
    poster.wait();
    EXPECT_EQ(backend.wakeUps.load(), 1);
    EXPECT_EQ(main.runPending(), 2u);
    main.post([] {});
    EXPECT_EQ(backend.wakeUps.load(), 2);
    main.setBackend(nullptr);
    main.post([] {});
    EXPECT_EQ(backend.wakeUps.load(), 2);
    // Installing a backend while jobs wait wakes it at once.
    main.setBackend(&backend);
    EXPECT_EQ(backend.wakeUps.load(), 3);
    main.setBackend(nullptr);
    EXPECT_EQ(main.runPending(), 2u);
}

}  // namespace
}  // namespace velto::base
