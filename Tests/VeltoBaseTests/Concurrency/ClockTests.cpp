#include "VeltoBase/Concurrency/Clock.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoBase/Concurrency/Debouncer.hpp"
#include "VeltoBase/Concurrency/Future.hpp"
#include "VeltoBase/Concurrency/MainExecutor.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Concurrency/Throttler.hpp"

namespace velto::base {
namespace {

using namespace std::chrono_literals;

Clock::Instant at(Clock::Duration d) {
    return Clock::Instant(d);
}

TEST(ManualClock, FiresDueTimersInDeadlineOrderAtTheirDeadlines) {
    ManualClock clock;
    std::vector<std::string> fired;
    auto record = [&](std::string name) {
        return [&, name] {
            fired.push_back(name + "@" + std::to_string(clock.now().time_since_epoch() / 1ms));
        };
    };
    clock.schedule(at(10ms), record("c"));
    clock.schedule(at(5ms), record("a"));
    clock.schedule(at(5ms), record("b"));
    clock.schedule(20ms, record("d"));
    EXPECT_EQ(clock.pendingTimers(), 4u);
    EXPECT_EQ(clock.nextDeadline(), at(5ms));

    clock.advance(7ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@5", "b@5"}));
    EXPECT_EQ(clock.now(), at(7ms));
    clock.advance(13ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@5", "b@5", "c@10", "d@20"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, TimersScheduledDuringAnAdvanceFireWithinIt) {
    ManualClock clock;
    std::vector<int> fired;
    clock.schedule(at(1ms), [&] {
        fired.push_back(1);
        clock.schedule(2ms, [&] { fired.push_back(3); });    // due at 3 ms
        clock.schedule(20ms, [&] { fired.push_back(21); });  // beyond the advance
    });
    clock.advance(10ms);
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(ManualClock, CancelAndFireNow) {
    ManualClock clock;
    int ran = 0;
    auto cancelled = clock.schedule(5ms, [&] { ran += 1; });
    auto early = clock.schedule(5ms, [&] { ran += 10; });
    EXPECT_TRUE(cancelled.isPending());
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel());
    EXPECT_FALSE(cancelled.isPending());
    EXPECT_EQ(clock.pendingTimers(), 1u);
    EXPECT_TRUE(early.fireNow());
    EXPECT_FALSE(early.fireNow());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(10ms);
    EXPECT_EQ(ran, 10);
}

TEST(ManualClock, CancelledJobReleasesWhatItCaptured) {
    ManualClock clock;
    auto owned = std::make_shared<int>(1);
    auto handle = clock.schedule(1h, [owned] {});
    EXPECT_EQ(owned.use_count(), 2);
    handle.cancel();
    EXPECT_EQ(owned.use_count(), 1);
}

TEST(ClockConcurrency, SleepOnAManualClockWakesOnAdvance) {
    ManualClock clock;
    EXPECT_TRUE(clock.sleepFor(0s));  // nothing to wait for
    Task sleeper([&clock] { return clock.sleepFor(30s); });
    clock.waitForPendingTimers(1);
    clock.advance(29s);
    EXPECT_FALSE(sleeper.isFinished());
    clock.advance(1s);
    EXPECT_TRUE(sleeper.get());
}

TEST(ClockConcurrency, CancelledSleepReturnsFalse) {
    ManualClock clock;
    Task sleeper([&clock](std::stop_token token) { return clock.sleepFor(30s, token); });
    clock.waitForPendingTimers(1);
    sleeper.cancel();
    EXPECT_FALSE(sleeper.get());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ClockConcurrency, AfterRunsOnTheExecutor) {
    ManualClock clock;
    SerialQueue queue("timers");
    Promise<bool> ran;
    auto result = ran.future();
    after(clock, 100ms, queue, [&queue, ran]() mutable { ran.setValue(queue.isCurrent()); });
    clock.advance(99ms);
    EXPECT_FALSE(result.isReady());
    clock.advance(1ms);
    EXPECT_TRUE(result.get());
}

TEST(ClockConcurrency, CancelStopsAJobAlreadyHandedToTheExecutor) {
    ManualClock clock;
    auto& main = MainExecutor::shared();
    bool ran = false;
    auto handle = after(clock, 1s, main, [&] { ran = true; });
    clock.advance(1s);  // the job now waits in the main queue
    EXPECT_EQ(main.pendingCount(), 1u);
    EXPECT_TRUE(handle.cancel());
    main.runPending();
    EXPECT_FALSE(ran);
}

TEST(ClockConcurrency, ZeroDelayGoesStraightToTheExecutor) {
    ManualClock clock;
    bool ran = false;
    after(clock, 0ms, InlineExecutor::shared(), [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Debouncer, OnlyTheLastCallFiresAfterTheQuietPeriod) {
    ManualClock clock;
    Debouncer debouncer(clock, 100ms, InlineExecutor::shared());
    std::vector<std::string> fired;
    auto action = [&](std::string name) {
        return [&, name] {
            fired.push_back(name + "@" + std::to_string(clock.now().time_since_epoch() / 1ms));
        };
    };
    // Calls at 0, 50 and 100 ms: each restarts the delay.
    const std::vector<std::pair<Clock::Duration, std::string>> calls = {
        {0ms, "first"}, {50ms, "second"}, {100ms, "third"}};
    for (const auto& [when, name] : calls) {
        clock.advanceTo(at(when));
        debouncer.call(action(name));
    }
    clock.advanceTo(at(199ms));
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(debouncer.isPending());
    clock.advanceTo(at(200ms));
    EXPECT_EQ(fired, std::vector<std::string>{"third@200"});
    EXPECT_FALSE(debouncer.isPending());

    // A call after the quiet period starts a new round.
    debouncer.call(action("fourth"));
    clock.advance(100ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"third@200", "fourth@300"}));
}

TEST(Debouncer, FlushRunsThePendingActionNowAndCancelDropsIt) {
    ManualClock clock;
    Debouncer debouncer(clock, 1s, InlineExecutor::shared());
    int saves = 0;
    EXPECT_FALSE(debouncer.flush());
    debouncer.call([&] { ++saves; });
    EXPECT_TRUE(debouncer.flush());
    EXPECT_EQ(saves, 1);
    clock.advance(2s);
    EXPECT_EQ(saves, 1);
    debouncer.call([&] { ++saves; });
    EXPECT_TRUE(debouncer.cancel());
    clock.advance(2s);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Debouncer, DestructionCancelsThePendingAction) {
    ManualClock clock;
    int saves = 0;
    {
        Debouncer debouncer(clock, 1s, InlineExecutor::shared());
        debouncer.call([&] { ++saves; });
    }
    clock.advance(2s);
    EXPECT_EQ(saves, 0);
}

TEST(Throttler, LeadingCallRunsAndLaterCallsCoalesce) {
    ManualClock clock;
    Throttler throttler(clock, 100ms, InlineExecutor::shared());
    std::vector<std::string> fired;
    auto action = [&](std::string name) {
        return [&, name] {
            fired.push_back(name + "@" + std::to_string(clock.now().time_since_epoch() / 1ms));
        };
    };
    throttler.call(action("a"));
    EXPECT_EQ(fired, std::vector<std::string>{"a@0"});
    clock.advanceTo(at(10ms));
    throttler.call(action("b"));
    clock.advanceTo(at(20ms));
    throttler.call(action("c"));
    clock.advanceTo(at(100ms));
    EXPECT_EQ(fired, (std::vector<std::string>{"a@0", "c@100"}));
    clock.advanceTo(at(150ms));
    throttler.call(action("d"));  // within the interval after the trailing run
    clock.advanceTo(at(200ms));
    clock.advanceTo(at(400ms));
    throttler.call(action("e"));
    EXPECT_EQ(fired, (std::vector<std::string>{"a@0", "c@100", "d@200", "e@400"}));
}

TEST(ClockConcurrency, RealClocksFireTheirTimers) {
    for (Clock* clock : std::vector<Clock*>{&WallClock::shared(), &ContinuousClock::shared()}) {
        std::vector<Future<void>> fired;
        for (int i = 0; i < 200; ++i) {
            Promise<void> promise;
            fired.push_back(promise.future());
            clock->schedule(std::chrono::microseconds(i * 10),
                            [promise]() mutable { promise.setValue(); });
        }
        auto cancelled = clock->schedule(1h, [] { ADD_FAILURE() << "cancelled timer ran"; });
        for (auto& f : fired)
            f.get();
        EXPECT_TRUE(cancelled.cancel());
    }
}

TEST(ClockConcurrency, RealClockTimerOrderFollowsDeadlines) {
    ContinuousClock clock;
    std::mutex mutex;
    std::vector<int> order;
    // The timer thread is held in a first job while the others are scheduled (latest deadline
    // first), so how long scheduling takes cannot change which timers are due together.
    std::latch holding(1);
    std::latch scheduled(1);
    clock.schedule(clock.now(), [&] {
        holding.count_down();
        scheduled.wait();
    });
    holding.wait();
    const auto base = clock.now();
    for (int i = 4; i >= 0; --i) {
        clock.schedule(base + std::chrono::microseconds(i), [&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    Promise<void> last;
    auto done = last.future();
    clock.schedule(base + 1ms, [last]() mutable { last.setValue(); });
    scheduled.count_down();
    done.get();
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Clock, RealClocksReadTheKernelClocks) {
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto continuous = ContinuousClock::shared().now();
    const Clock::Duration bootNs =
        std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    EXPECT_GE(continuous.time_since_epoch(), bootNs);
    EXPECT_LT(continuous.time_since_epoch() - bootNs, 60s);

    const auto system = std::chrono::system_clock::now();
    const auto wall = WallClock::toSystemTime(WallClock::shared().now());
    EXPECT_LT(std::chrono::abs(wall - system), std::chrono::seconds(60));
    EXPECT_EQ(WallClock::fromSystemTime(WallClock::toSystemTime(at(123456789ns))), at(123456789ns));
}

}  // namespace
}  // namespace velto::base
