#include "VeltoBase/Concurrency/Task.hpp"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::base {
namespace {

class TestFailure : public Error {
public:
    TestFailure() : Error("test failure") {}
};

const TaskLocal<std::optional<std::string>> lease{std::nullopt};

// Blocks until `token` is triggered, without polling.
void waitForStop(const std::stop_token& token) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, token, [] { return false; });
}

TEST(TaskConcurrency, ReturnsTheBodysValue) {
    Task task([] { return 6 * 7; });
    static_assert(std::is_same_v<decltype(task), Task<int>>);
    EXPECT_EQ(task.get(), 42);
    Task<void> nothing([] {});
    EXPECT_NO_THROW(nothing.get());
}

TEST(TaskConcurrency, RethrowsTheBodysException) {
    Task<int> task([]() -> int { throw TestFailure(); });
    task.wait();
    EXPECT_TRUE(task.isFinished());
    EXPECT_THROW(task.get(), TestFailure);
}

TEST(TaskConcurrency, RunsOnItsOwnThread) {
    const auto caller = std::this_thread::get_id();
    Task task([] { return std::this_thread::get_id(); });
    EXPECT_NE(task.get(), caller);
}

TEST(TaskConcurrency, CancelReachesTheRunningBody) {
    std::latch started(1);
    Task task([&started] {
        const bool before = Task<>::isCancelled();
        started.count_down();
        waitForStop(Task<>::currentStopToken());
        return std::pair(before, Task<>::isCancelled());
    });
    started.wait();
    EXPECT_FALSE(task.isCancelRequested());
    task.cancel();
    EXPECT_EQ(task.get(), std::pair(false, true));
}

TEST(TaskConcurrency, BodyMayTakeTheStopToken) {
    Task task([](std::stop_token token) {
        waitForStop(token);
        return token.stop_requested();
    });
    task.cancel();
    EXPECT_TRUE(task.get());
}

TEST(TaskConcurrency, IsCancelledIsFalseOutsideATask) {
    EXPECT_FALSE(Task<>::isCancelled());
    EXPECT_FALSE(Task<>::currentStopToken().stop_possible());
}

TEST(TaskConcurrency, DestroyingARunningTaskCancelsAndJoins) {
    std::atomic<bool> finished{false};
    {
        std::latch started(1);
        Task<void> task([&](std::stop_token token) {
            started.count_down();
            waitForStop(token);
            finished = true;
        });
        started.wait();
    }
    EXPECT_TRUE(finished.load());
}

TEST(TaskConcurrency, MoveAssignmentFinishesTheOverwrittenTask) {
    std::atomic<bool> firstFinished{false};
    Task<void> task([&](std::stop_token token) {
        waitForStop(token);
        firstFinished = true;
    });
    task = Task<void>([] {});
    EXPECT_TRUE(firstFinished.load());
    task.get();
}

TEST(TaskConcurrency, ChildInheritsASnapshotOfTheCreatorsBindings) {
    std::latch rebound(1);
    std::optional<Task<std::optional<std::string>>> child;
    lease.withValue("outer", [&] {
        child.emplace([&rebound] {
            rebound.wait();
            return lease.get();
        });
        // Rebinding after the child started must not reach it.
        lease.withValue("changed", [&] { rebound.count_down(); });
    });
    EXPECT_EQ(child->get(), "outer");
}

TEST(TaskConcurrency, GrandchildrenInheritToo) {
    auto seen = lease.withValue("root", [] {
        Task<std::optional<std::string>> child([] {
            Task<std::optional<std::string>> grandchild([] { return lease.get(); });
            return grandchild.get();
        });
        return child.get();
    });
    EXPECT_EQ(seen, "root");
}

TEST(TaskConcurrency, DetachedTaskInheritsNothing) {
    auto seen = lease.withValue("outer", [] {
        auto task = Task<std::optional<std::string>>::detached([] { return lease.get(); });
        return task.get();
    });
    EXPECT_EQ(seen, std::nullopt);
}

TEST(TaskConcurrency, HandleDestroyedByItsOwnBodyDoesNotWaitForItself) {
    auto holder = std::make_shared<std::optional<Task<void>>>();
    std::latch created(1);
    Promise<bool> after;
    auto sawCancel = after.future();
    holder->emplace([holder, &created, after]() mutable {
        created.wait();
        holder->reset();  // destroys this task's own handle
        after.setValue(Task<>::isCancelled());
    });
    created.count_down();
    EXPECT_TRUE(sawCancel.get());
}

TEST(TaskConcurrency, GetTwiceIsRefused) {
    Task task([] { return 1; });
    EXPECT_EQ(task.get(), 1);
    EXPECT_THROW(task.get(), std::logic_error);
}

}  // namespace
}  // namespace velto::base
