#include "VeltoBase/Concurrency/Future.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoBase/Concurrency/SerialQueue.hpp"

namespace velto::base {
namespace {

class TestFailure : public Error {
public:
    TestFailure() : Error("test failure") {}
};

TEST(FutureConcurrency, ValueCrossesThreads) {
    Promise<std::string> promise;
    auto future = promise.future();
    std::thread producer([promise]() mutable { EXPECT_TRUE(promise.setValue("done")); });
    EXPECT_EQ(future.get(), "done");
    EXPECT_FALSE(future.valid());
    producer.join();
}

TEST(FutureConcurrency, VoidAndExceptionsAreCarried) {
    Promise<void> ok;
    auto okFuture = ok.future();
    Promise<int> failing;
    auto failingFuture = failing.future();
    std::thread producer([ok, failing]() mutable {
        ok.setValue();
        failing.setException(std::make_exception_ptr(TestFailure()));
    });
    EXPECT_NO_THROW(okFuture.get());
    EXPECT_THROW(failingFuture.get(), TestFailure);
    producer.join();
}

TEST(Future, ResolvesOnlyOnce) {
    Promise<int> promise;
    auto future = promise.future();
    EXPECT_TRUE(promise.setValue(1));
    EXPECT_FALSE(promise.setValue(2));
    EXPECT_FALSE(promise.setException(std::make_exception_ptr(TestFailure())));
    EXPECT_TRUE(promise.isResolved());
    EXPECT_EQ(future.get(), 1);
}

TEST(Future, FutureCanBeTakenOnce) {
    Promise<int> promise;
    auto future = promise.future();
    EXPECT_THROW(promise.future(), std::logic_error);
}

TEST(FutureConcurrency, ExactlyOneOfRacingResolversWins) {
    constexpr int kResolvers = 8;
    for (int round = 0; round < 200; ++round) {
        Promise<int> promise;
        auto future = promise.future();
        std::atomic<int> winners{0};
        std::atomic<int> winner{-1};
        std::latch start(kResolvers);
        std::vector<std::thread> threads;
        for (int i = 0; i < kResolvers; ++i) {
            threads.emplace_back([&, i, promise]() mutable {
                start.arrive_and_wait();
                const bool won = (i % 2 == 0)
                                     ? promise.setValue(i)
                                     : promise.setException(std::make_exception_ptr(TestFailure()));
                if (won) {
                    winners.fetch_add(1);
                    winner.store(i);
                }
            });
        }
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(winners.load(), 1);
        if (winner.load() % 2 == 0) {
            EXPECT_EQ(future.get(), winner.load());
        } else {
            EXPECT_THROW(future.get(), TestFailure);
        }
    }
}

TEST(FutureConcurrency, LastAbandonedPromiseBreaksTheFuture) {
    Future<int> future;
    {
        Promise<int> promise;
        future = promise.future();
        Promise<int> copy = promise;
        std::thread holder([copy = std::move(copy)] {});
        holder.join();
        EXPECT_FALSE(future.isReady());  // `promise` still alive
    }
    EXPECT_THROW(future.get(), BrokenPromise);
}

TEST(Future, TimedAndCancellableWaits) {
    Promise<int> promise;
    auto future = promise.future();
    EXPECT_FALSE(future.waitFor(std::chrono::milliseconds(1)));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(future.get(stop.get_token()), CancellationError);
    ASSERT_TRUE(future.valid());
    promise.setValue(5);
    EXPECT_TRUE(future.waitFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(future.get(), 5);
}

TEST(FutureConcurrency, CancellingWakesABlockedGet) {
    Promise<int> promise;
    auto future = promise.future();
    std::stop_source stop;
    std::thread canceller([&] { stop.request_stop(); });
    EXPECT_THROW(future.get(stop.get_token()), CancellationError);
    canceller.join();
}

TEST(FutureConcurrency, OnCompleteRunsOnTheExecutor) {
    SerialQueue queue("callbacks");
    Promise<int> promise;
    Promise<std::pair<int, bool>> observed;
    auto result = observed.future();
    promise.future().onComplete(queue, [observed, &queue](Future<int> done) mutable {
        observed.setValue(std::pair{done.get(), queue.isCurrent()});
    });
    std::thread producer([promise]() mutable { promise.setValue(9); });
    producer.join();
    EXPECT_EQ(result.get(), std::pair(9, true));
}

TEST(FutureConcurrency, ThenChainsValuesAndPassesErrorsThrough) {
    SerialQueue queue("then");
    Promise<int> source;
    auto doubled = source.future().then(queue, [](int v) { return v * 2; }).then(queue, [](int v) {
        return std::to_string(v);
    });
    Promise<int> failing;
    bool called = false;
    auto afterFailure = failing.future().then(queue, [&called](int) { called = true; });
    Promise<void> voidSource;
    auto fromVoid = voidSource.future().then(queue, [] { return 3; });

    std::thread producer([=]() mutable {
        source.setValue(21);
        failing.setException(std::make_exception_ptr(TestFailure()));
        voidSource.setValue();
    });
    EXPECT_EQ(doubled.get(), "42");
    EXPECT_THROW(afterFailure.get(), TestFailure);
    EXPECT_EQ(fromVoid.get(), 3);
    EXPECT_FALSE(called);
    producer.join();
}

TEST(Future, CallbackOnAReadyFutureRunsAtOnce) {
    int seen = 0;
    Future<int>::ready(4).onComplete(InlineExecutor::shared(),
                                     [&seen](Future<int> done) { seen = done.get(); });
    EXPECT_EQ(seen, 4);
    auto thrown = Future<int>::failed(std::make_exception_ptr(TestFailure()))
                      .then(InlineExecutor::shared(), [](int v) { return v; });
    EXPECT_THROW(thrown.get(), TestFailure);
}

TEST(Future, ThenBodyExceptionFailsTheNextFuture) {
    auto next = Future<int>::ready(1).then(InlineExecutor::shared(),
                                           [](int) -> int { throw TestFailure(); });
    EXPECT_THROW(next.get(), TestFailure);
}

}  // namespace
}  // namespace velto::base
