#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

using namespace velto::core::test;
using Kind = LibraryGateError::Kind;

TEST(LibraryGatePauseConcurrency, DrainWaitsForEveryLeaseAndSeesItsSnapshotFirst) {
    auto gate = LibraryGate::create();
    auto first = gate->admit("一");
    auto second = gate->admitRun(LibraryGateSession(Uuid::randomNonSecret(), "对话"));
    second->retain().release();  // a second reference, ended below through the handle
    auto pause = gate->beginPause(Intent::move("/new"));
    auto stream = gate->snapshots();
    base::Task<std::vector<LibraryGateSnapshot>> drain([&] {
        auto observer = gate->snapshots();
        takeBuffered(observer);
        pause.drained();
        // Everything published before the drain was resumed is already buffered.
        return takeBuffered(observer);
    });
    auto waiting =
        waitFor(stream, [](const LibraryGateSnapshot& s) { return s.drainWaiterCount() == 1; });
    EXPECT_EQ(waiting.transactions().size(), 1u);
    EXPECT_EQ(waiting.runs().size(), 1u);

    first.end();
    auto smaller = waitFor(stream, [](const LibraryGateSnapshot&) { return true; });
    EXPECT_TRUE(smaller.transactions().empty());
    EXPECT_EQ(smaller.runs().size(), 1u);
    EXPECT_EQ(smaller.drainWaiterCount(), 1);

    // The first of the run's two references publishes nothing.
    const auto sequence = gate->snapshot().sequence();
    second->end();
    EXPECT_EQ(gate->snapshot().sequence(), sequence);
    EXPECT_FALSE(drain.isFinished());
    second.end();

    auto seen = drain.get();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().runs().empty());
    EXPECT_EQ(seen.back().drainWaiterCount(), 0);
    EXPECT_EQ(seen.back().phase(), Phase::draining());
    EXPECT_EQ(pause.enterExclusive().gate(), gate);
}

TEST(LibraryGatePauseConcurrency, CancelAdmitsWaitersThenPublishesThenFailsDrains) {
    auto gate = LibraryGate::create();
    auto lease = gate->admit("x");
    auto pause = gate->beginPause(Intent::move("/new"));
    auto stream = gate->snapshots();
    std::vector<base::Task<OwnedLease>> admissions;
    for (int i = 0; i < 2; ++i) {
        admissions.emplace_back([gate, i] { return gate->waitAdmit("w" + std::to_string(i)); });
        waitFor(stream,
                [&](const LibraryGateSnapshot& s) { return s.waitingAdmissionCount() == i + 1; });
    }
    base::Task<std::vector<LibraryGateSnapshot>> drain([&] {
        auto observer = gate->snapshots();
        takeBuffered(observer);
        EXPECT_EQ(gateErrorOf([&] { pause.drained(); }), Kind::pauseCancelled);
        return takeBuffered(observer);
    });
    waitFor(stream, [](const LibraryGateSnapshot& s) { return s.drainWaiterCount() == 1; });

    pause.cancel();
    auto reopened = waitFor(stream, [](const LibraryGateSnapshot&) { return true; });
    EXPECT_EQ(reopened.phase(), Phase::open());
    EXPECT_EQ(reopened.intent(), Intent::move("/new"));
    ASSERT_TRUE(reopened.outcome());
    EXPECT_EQ(reopened.outcome()->result(), Result::cancelled());
    EXPECT_FALSE(reopened.outcome()->location());
    EXPECT_EQ(reopened.drainWaiterCount(), 0);
    EXPECT_EQ(labels(reopened), (std::vector<std::string>{"x", "w0", "w1"}));

    // The reopening snapshot reached the drain's observer before the drain failed.
    auto seen = drain.get();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), reopened);
    for (auto& admission : admissions)
        admission.get().end();
    lease.end();

    EXPECT_EQ(gateErrorOf([&] { pause.cancel(); }), Kind::invalidPause);
    EXPECT_EQ(gateErrorOf([&] { pause.enterExclusive(); }), Kind::invalidPause);
    EXPECT_EQ(gateErrorOf([&] { pause.drained(); }), Kind::invalidPause);
}

TEST(LibraryGatePauseConcurrency, RecoveryKeepsWaitersUntilTheGateReopens) {
    auto gate = LibraryGate::create();
    auto stream = gate->snapshots();
    auto exclusive = gate->beginPause(Intent::move("/new")).enterExclusive();
    auto location = unresolvedLocation("复制没有完成");
    EXPECT_EQ(gateErrorOf([&] { exclusive.finish(someLocation()); }), Kind::invalidTransition);
    exclusive.finish(location);
    auto recovery = gate->snapshot();
    EXPECT_EQ(recovery.phase(), Phase::recoveryRequired(*location.facts()));
    ASSERT_TRUE(recovery.outcome());
    EXPECT_EQ(recovery.outcome()->result(), Result::recoveryRequired());
    EXPECT_EQ(recovery.outcome()->location(), location);
    EXPECT_EQ(gateErrorOf([&] { exclusive.rebinding(); }), Kind::invalidExclusive);
    EXPECT_EQ(pausedErrorOf([&] { gate->admit("x"); }), LibraryPaused::Kind::recovery);

    base::Task<OwnedLease> waiter([gate] { return gate->waitAdmit("等待"); });
    waitFor(stream, [](const LibraryGateSnapshot& s) { return s.waitingAdmissionCount() == 1; });

    auto recovering = gate->beginRecovery();
    EXPECT_EQ(gateErrorOf([&] { gate->beginRecovery(); }), Kind::invalidTransition);
    auto moving = gate->snapshot();
    EXPECT_EQ(moving.phase(), Phase::moving());
    EXPECT_EQ(moving.intent(), Intent::recovery());
    EXPECT_EQ(moving.outcome(), recovery.outcome());
    EXPECT_EQ(moving.waitingAdmissionCount(), 1);

    // A recovery that cannot settle either goes back to recoveryRequired, waiters still waiting.
    recovering.finish(unresolvedLocation("还是不行"));
    EXPECT_EQ(gate->snapshot().waitingAdmissionCount(), 1);
    auto again = gate->beginRecovery();
    again.rebinding();
    again.finish(someLocation("/old"), Result::failed("库没有移动"));
    OwnedLease admitted = waiter.get();
    auto reopened = gate->snapshot();
    EXPECT_EQ(labels(reopened), (std::vector<std::string>{"等待"}));
    EXPECT_EQ(reopened.outcome()->result(), Result::failed("库没有移动"));
    admitted.end();
}

TEST(LibraryGatePauseConcurrency, RacingCopiesOfOneHandleHaveOneWinner) {
    for (int round = 0; round < 50; ++round) {
        auto gate = LibraryGate::create();
        auto pause = gate->beginPause(Intent::startup());
        std::atomic<int> wins{0};
        std::atomic<int> stale{0};
        std::vector<base::Task<void>> racers;
        for (int i = 0; i < 4; ++i) {
            racers.emplace_back([&, i] {
                try {
                    if (i % 2 == 0) {
                        pause.cancel();
                    } else {
                        pause.enterExclusive();
                    }
                    ++wins;
                } catch (const LibraryGateError& error) {
                    EXPECT_EQ(error.kind(), Kind::invalidPause);
                    ++stale;
                }
            });
        }
        for (auto& racer : racers)
            racer.get();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(stale.load(), 3);
    }
}

}  // namespace
}  // namespace velto::core
