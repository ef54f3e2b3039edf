#include "VeltoBase/Concurrency/TaskLocal.hpp"

#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoBase/Concurrency/Task.hpp"

namespace velto::base {
namespace {

const TaskLocal<std::string> name{"none"};
const TaskLocal<std::optional<int>> lease{std::nullopt};

TEST(TaskLocal, DefaultWhenUnbound) {
    EXPECT_EQ(name.get(), "none");
    EXPECT_FALSE(name.isBound());
    EXPECT_EQ(lease.get(), std::nullopt);
    EXPECT_TRUE(TaskContext::current().isEmpty());
}

TEST(TaskLocal, BindingIsSeenInTheBodyAndRestoredAfter) {
    const int result = name.withValue("outer", [] {
        EXPECT_EQ(name.get(), "outer");
        EXPECT_TRUE(name.isBound());
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(name.get(), "none");
    EXPECT_FALSE(name.isBound());
}

TEST(TaskLocal, NestedBindingsShadowAndUnwindInOrder) {
    std::vector<std::string> seen;
    name.withValue("a", [&] {
        seen.push_back(name.get());
        name.withValue("b", [&] {
            seen.push_back(name.get());
            lease.withValue(
                3, [&] { seen.push_back(name.get() + std::to_string(lease.get().value_or(-1))); });
            seen.push_back(std::to_string(lease.get().value_or(-1)));
        });
        seen.push_back(name.get());
    });
    seen.push_back(name.get());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b3", "-1", "a", "none"}));
}

TEST(TaskLocal, BindingIsRestoredWhenTheBodyThrows) {
    name.withValue("outer", [] {
        EXPECT_THROW(name.withValue("inner",
                                    [] {
                                        EXPECT_EQ(name.get(), "inner");
                                        throw std::runtime_error("boom");
                                    }),
                     std::runtime_error);
        EXPECT_EQ(name.get(), "outer");
    });
    EXPECT_EQ(name.get(), "none");
}

TEST(TaskLocal, ReturnsMoveOnlyResultsAndVoid) {
    auto owned = name.withValue("x", [] { return std::make_unique<std::string>(name.get()); });
    EXPECT_EQ(*owned, "x");
    bool ran = false;
    name.withValue("y", [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(TaskLocal, TwoValuesOfTheSameTypeAreIndependent) {
    const TaskLocal<int> first{0};
    const TaskLocal<int> second{0};
    first.withValue(1, [&] {
        EXPECT_EQ(first.get(), 1);
        EXPECT_EQ(second.get(), 0);
        second.withValue(2, [&] {
            EXPECT_EQ(first.get(), 1);
            EXPECT_EQ(second.get(), 2);
        });
    });
}

TEST(TaskLocal, InstallNestsAndRestores) {
    const TaskContext outer = name.withValue("captured", [] { return TaskContext::current(); });
    EXPECT_EQ(name.get(), "none");
    {
        TaskContext::Install install(outer);
        EXPECT_EQ(name.get(), "captured");
        {
            TaskContext::Install empty{TaskContext()};
            EXPECT_EQ(name.get(), "none");
        }
        EXPECT_EQ(name.get(), "captured");
    }
    EXPECT_EQ(name.get(), "none");
    EXPECT_EQ(outer.run([] { return name.get(); }), "captured");
}

TEST(TaskLocalConcurrency, CapturedContextCrossesThreads) {
    const TaskContext captured = name.withValue("from main", [] { return TaskContext::current(); });
    std::string seenInside;
    std::string seenOutside;
    std::thread thread([&] {
        seenOutside = name.get();
        seenInside = captured.run([] { return name.get(); });
    });
    thread.join();
    EXPECT_EQ(seenOutside, "none");
    EXPECT_EQ(seenInside, "from main");
}

TEST(TaskLocalConcurrency, ConcurrentTasksNeverSeeEachOthersBindings) {
    constexpr int kTasks = 8;
    constexpr int kRounds = 2000;
    std::latch start(kTasks);
    std::vector<Task<int>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([t, &start] {
            start.arrive_and_wait();
            int mismatches = 0;
            for (int round = 0; round < kRounds; ++round) {
                const std::string mine = std::to_string(t) + ":" + std::to_string(round);
                mismatches += name.withValue(mine, [&] {
                    return lease.withValue(t, [&] {
                        return (name.get() != mine ? 1 : 0) + (lease.get() != t ? 1 : 0);
                    });
                });
                if (name.isBound() || lease.isBound()) ++mismatches;
            }
            return mismatches;
        });
    }
    for (auto& task : tasks)
        EXPECT_EQ(task.get(), 0);
}

}  // namespace
}  // namespace velto::base
