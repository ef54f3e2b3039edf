#include "VeltoBase/Concurrency/AsyncStream.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/Task.hpp"

namespace velto::base {
namespace {

using Stream = AsyncStream<int>;

std::vector<int> drainAll(Stream::Subscription& subscription) {
    std::vector<int> values;
    while (auto value = subscription.next())
        values.push_back(*value);
    return values;
}

// Counts termination calls per reason.
struct TerminationLog {
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};
    StreamTerminationHandler handler() {
        return [this](StreamTermination reason) {
            (reason == StreamTermination::finished ? finished : cancelled).fetch_add(1);
        };
    }
    int total() const { return finished.load() + cancelled.load(); }
};

TEST(AsyncStream, BufferingPolicies) {
    struct Case {
        const char* name;
        BufferingPolicy policy;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"unbounded", BufferingPolicy::unbounded(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"newest only", BufferingPolicy::bufferingNewest(1), {10}},
        {"newest three", BufferingPolicy::bufferingNewest(3), {8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream;
        auto subscription = stream.subscribe(c.policy);
        for (int i = 1; i <= 10; ++i)
            EXPECT_TRUE(stream.yield(i));
        stream.finish();
        EXPECT_EQ(drainAll(subscription), c.expected);
        EXPECT_TRUE(subscription.isFinished());
    }
    EXPECT_THROW(BufferingPolicy::bufferingNewest(0), std::invalid_argument);
}

TEST(AsyncStream, SubscribersSeeOnlyLaterValuesEachInOrder) {
    Stream stream;
    auto early = stream.subscribe();
    stream.yield(1);
    auto late = stream.subscribe();
    stream.yield(2);
    stream.yield(3);
    stream.finish();
    EXPECT_FALSE(stream.yield(4));
    EXPECT_EQ(drainAll(early), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drainAll(late), (std::vector<int>{2, 3}));
}

TEST(AsyncStream, TerminationOnFinishIsCalledOnceWithFinished) {
    TerminationLog log;
    Stream stream;
    {
        auto subscription = stream.subscribe(BufferingPolicy::unbounded(), log.handler());
        stream.yield(1);
        stream.finish();
        EXPECT_EQ(log.finished.load(), 1);
        EXPECT_EQ(subscription.next(), 1);  // buffered values survive the finish
        EXPECT_EQ(subscription.next(), std::nullopt);
        stream.finish();
    }
    EXPECT_EQ(log.finished.load(), 1);
    EXPECT_EQ(log.cancelled.load(), 0);
}

TEST(AsyncStream, TerminationOnCancelIsCalledOnceWithCancelled) {
    TerminationLog log;
    Stream stream;
    {
        auto subscription = stream.subscribe(BufferingPolicy::unbounded(), log.handler());
        EXPECT_EQ(stream.subscriberCount(), 1u);
        subscription.cancel();
        subscription.cancel();
        EXPECT_EQ(stream.subscriberCount(), 0u);
        EXPECT_EQ(subscription.next(), std::nullopt);
    }
    stream.finish();
    EXPECT_EQ(log.cancelled.load(), 1);
    EXPECT_EQ(log.finished.load(), 0);
}

TEST(AsyncStream, SubscriptionEndsWithItsOwner) {
    TerminationLog log;
    Stream stream;
    { auto subscription = stream.subscribe(BufferingPolicy::unbounded(), log.handler()); }
    EXPECT_EQ(stream.subscriberCount(), 0u);
    EXPECT_EQ(log.cancelled.load(), 1);
}

TEST(AsyncStream, LateSubscriberIsFinishedAtOnce) {
    TerminationLog log;
    Stream stream;
    stream.yield(1);
    stream.finish();
    auto subscription = stream.subscribe(BufferingPolicy::unbounded(), log.handler());
    EXPECT_EQ(log.finished.load(), 1);
    EXPECT_EQ(subscription.next(), std::nullopt);
    EXPECT_TRUE(subscription.isFinished());

    bool finishDelivered = false;
    auto callbacks = stream.subscribe(
        InlineExecutor::shared(), [](int) { ADD_FAILURE() << "no value expected"; },
        [&] { finishDelivered = true; });
    EXPECT_TRUE(finishDelivered);
}

TEST(AsyncStream, DestroyingTheStreamFinishesIt) {
    TerminationLog log;
    auto stream = std::make_unique<Stream>();
    auto subscription = stream->subscribe(BufferingPolicy::unbounded(), log.handler());
    stream->yield(5);
    stream.reset();
    EXPECT_EQ(log.finished.load(), 1);
    EXPECT_EQ(drainAll(subscription), std::vector<int>{5});
}

TEST(AsyncStreamConcurrency, TerminationExactlyOnceWhenFinishRacesCancel) {
    for (int round = 0; round < 200; ++round) {
        TerminationLog log;
        Stream stream;
        auto subscription = stream.subscribe(BufferingPolicy::unbounded(), log.handler());
        std::latch start(2);
        std::thread finisher([&] {
            start.arrive_and_wait();
            stream.finish();
        });
        std::thread canceller([&] {
            start.arrive_and_wait();
            subscription.cancel();
        });
        finisher.join();
        canceller.join();
        ASSERT_EQ(log.total(), 1) << "round " << round;
    }
}

TEST(AsyncStreamConcurrency, BlockingNextAcrossThreads) {
    constexpr int kValues = 20000;
    Stream stream;
    auto subscription = stream.subscribe();
    Task<long> consumer([&subscription] {
        long sum = 0;
        while (auto value = subscription.next())
            sum += *value;
        return sum;
    });
    for (int i = 1; i <= kValues; ++i)
        stream.yield(i);
    stream.finish();
    EXPECT_EQ(consumer.get(), static_cast<long>(kValues) * (kValues + 1) / 2);
}

TEST(AsyncStreamConcurrency, CancellingABlockedNextEndsTheSubscription) {
    TerminationLog log;
    Stream stream;
    auto subscription = stream.subscribe(BufferingPolicy::unbounded(), log.handler());
    Task<std::optional<int>> consumer(
        [&subscription](std::stop_token token) { return subscription.next(token); });
    consumer.cancel();
    EXPECT_EQ(consumer.get(), std::nullopt);
    EXPECT_EQ(log.cancelled.load(), 1);
    EXPECT_EQ(stream.subscriberCount(), 0u);
    EXPECT_TRUE(stream.yield(1));  // the stream itself goes on
    EXPECT_EQ(subscription.next(), std::nullopt);
}

TEST(AsyncStreamConcurrency, NextWithTokenReturnsValuesWhileNotCancelled) {
    Stream stream;
    auto subscription = stream.subscribe();
    std::stop_source stop;
    std::thread producer([&] {
        stream.yield(1);
        stream.finish();
    });
    EXPECT_EQ(subscription.next(stop.get_token()), 1);
    EXPECT_EQ(subscription.next(stop.get_token()), std::nullopt);
    producer.join();
}

TEST(AsyncStreamConcurrency, FanOutToTenSubscribers) {
    constexpr int kSubscribers = 10;
    constexpr int kValues = 2000;
    AsyncStream<std::string> stream;
    std::vector<AsyncStream<std::string>::Subscription> subscriptions;
    for (int i = 0; i < kSubscribers; ++i)
        subscriptions.push_back(stream.subscribe());
    std::vector<Task<bool>> consumers;
    for (auto& subscription : subscriptions) {
        consumers.emplace_back([&subscription] {
            int expected = 0;
            while (auto value = subscription.next()) {
                if (*value != std::to_string(expected++)) return false;
            }
            return expected == kValues;
        });
    }
    for (int i = 0; i < kValues; ++i)
        stream.yield(std::to_string(i));
    stream.finish();
    for (auto& consumer : consumers)
        EXPECT_TRUE(consumer.get());
}

TEST(AsyncStreamConcurrency, CallbacksArriveInOrderOnTheExecutorThenFinish) {
    SerialQueue queue("stream callbacks");
    AsyncStream<int> stream;
    std::vector<int> received;  // touched only on the queue
    bool onQueue = true;
    Promise<void> finished;
    auto done = finished.future();
    auto subscription = stream.subscribe(
        queue,
        [&](int value) {
            onQueue = onQueue && queue.isCurrent();
            received.push_back(value);
        },
        [&, finished]() mutable { finished.setValue(); });
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            stream.yield(i);
        stream.finish();
    });
    producer.join();
    done.get();
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(received[i], i);
    EXPECT_TRUE(onQueue);
}

TEST(AsyncStreamConcurrency, NewestOnlyCallbackSkipsStaleValues) {
    SerialQueue queue("slow observer");
    AsyncStream<int> stream;
    std::latch blocked(1);
    std::latch release(1);
    std::vector<int> received;
    Promise<void> finished;
    auto done = finished.future();
    auto subscription = stream.subscribe(
        queue, [&](int value) { received.push_back(value); },
        [finished]() mutable { finished.setValue(); }, BufferingPolicy::bufferingNewest(1));
    queue.execute([&] {
        blocked.count_down();
        release.wait();
    });
    blocked.wait();
    for (int i = 0; i < 50; ++i)
        stream.yield(i);
    stream.finish();
    release.count_down();
    done.get();
    EXPECT_EQ(received, std::vector<int>{49});
}

TEST(AsyncStreamConcurrency, NoCallbackRunsAfterCancelReturns) {
    SerialQueue queue("observer");
    AsyncStream<int> stream;
    std::latch entered(1);
    std::latch proceed(1);
    std::atomic<bool> callbackDone{false};
    std::atomic<int> calls{0};
    auto subscription = stream.subscribe(queue, [&](int) {
        if (calls.fetch_add(1) == 0) {
            entered.count_down();
            proceed.wait();
            callbackDone = true;
        }
    });
    for (int i = 0; i < 100; ++i)
        stream.yield(i);
    entered.wait();
    int callsWhenCancelled = -1;
    std::thread canceller([&] {
        // Either the first callback ends before cancel() starts, or cancel() waits for it.
        subscription.cancel();
        EXPECT_TRUE(callbackDone.load());
        callsWhenCancelled = calls.load();
    });
    proceed.count_down();
    canceller.join();
    queue.submit([] {}).get();
    EXPECT_EQ(calls.load(), callsWhenCancelled);
}

TEST(AsyncStreamConcurrency, CallbackMayCancelItsOwnSubscription) {
    SerialQueue queue("self cancel");
    AsyncStream<int> stream;
    TerminationLog log;
    std::vector<int> received;
    std::optional<AsyncStream<int>::Subscription> subscription;
    subscription = stream.subscribe(
        queue,
        [&](int value) {
            received.push_back(value);
            if (value == 2) subscription->cancel();
        },
        {}, BufferingPolicy::unbounded(), log.handler());
    for (int i = 1; i <= 5; ++i)
        stream.yield(i);
    queue.submit([] {}).get();
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
    EXPECT_EQ(log.cancelled.load(), 1);
    EXPECT_EQ(stream.subscriberCount(), 0u);
}

}  // namespace
}  // namespace velto::base
