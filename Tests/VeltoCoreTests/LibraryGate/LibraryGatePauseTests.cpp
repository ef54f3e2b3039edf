#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

using namespace velto::core::test;
using Kind = LibraryGateError::Kind;

TEST(LibraryGatePause, PhaseOperationsFailOutsideTheirPhase) {
    auto gate = LibraryGate::create();
    EXPECT_EQ(gateErrorOf([&] { gate->beginRecovery(); }), Kind::invalidTransition);

    auto pause = gate->beginPause(Intent::move("/new"));
    EXPECT_EQ(gateErrorOf([&] { gate->beginPause(Intent::startup()); }), Kind::invalidTransition);
    EXPECT_EQ(gateErrorOf([&] { gate->beginRecovery(); }), Kind::invalidTransition);

    auto exclusive = pause.enterExclusive();
    EXPECT_EQ(gateErrorOf([&] { gate->beginPause(Intent::startup()); }), Kind::invalidTransition);
    EXPECT_EQ(gateErrorOf([&] { gate->beginRecovery(); }), Kind::invalidTransition);
    exclusive.rebinding();
    EXPECT_EQ(gateErrorOf([&] { gate->beginPause(Intent::startup()); }), Kind::invalidTransition);
    EXPECT_EQ(gateErrorOf([&] { gate->beginRecovery(); }), Kind::invalidTransition);
    exclusive.finish(someLocation(), Result::completed());
    EXPECT_EQ(gate->snapshot().phase(), Phase::open());
}

TEST(LibraryGatePause, DrainWithoutLeasesReturnsAtOnceAndPublishesNothing) {
    auto gate = LibraryGate::create();
    auto pause = gate->beginPause(Intent::startup());
    const auto sequence = gate->snapshot().sequence();
    pause.drained();
    pause.drained();
    EXPECT_EQ(gate->snapshot().sequence(), sequence);
}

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

TEST(LibraryGatePause, ExclusiveEntryNeedsNoLiveLease) {
    auto gate = LibraryGate::create();
    auto lease = gate->admit("x");
    auto pause = gate->beginPause(Intent::startup());
    const auto sequence = gate->snapshot().sequence();
    EXPECT_EQ(gateErrorOf([&] { pause.enterExclusive(); }), Kind::transactionsActive);
    EXPECT_EQ(gate->snapshot().phase(), Phase::draining());
    EXPECT_EQ(gate->snapshot().sequence(), sequence);
    lease.end();
    pause.drained();
    auto exclusive = pause.enterExclusive();
    EXPECT_EQ(gate->snapshot().phase(), Phase::moving());
    EXPECT_EQ(gate->snapshot().intent(), Intent::startup());
}

TEST(LibraryGatePause, MoveReportsProgressRebindsAndFinishes) {
    auto gate = LibraryGate::create();
    auto stream = gate->snapshots();
    auto pause = gate->beginPause(Intent::move("/new"));
    auto exclusive = pause.enterExclusive();
    LibraryGateProgress one(1, 3, "移动库");
    LibraryGateProgress two(2, 3, "移动库");
    exclusive.report(one);
    exclusive.report(two);
    EXPECT_EQ(gate->snapshot().progress(), two);
    EXPECT_EQ(gateErrorOf([&] { exclusive.finish(someLocation("/new"), Result::completed()); }),
              Kind::invalidTransition);
    exclusive.rebinding();
    EXPECT_FALSE(gate->snapshot().progress());
    EXPECT_EQ(gateErrorOf([&] { exclusive.report(one); }), Kind::invalidTransition);
    EXPECT_EQ(gateErrorOf([&] { exclusive.rebinding(); }), Kind::invalidTransition);
    EXPECT_EQ(gateErrorOf([&] { exclusive.finish(unresolvedLocation()); }),
              Kind::invalidTransition);
    EXPECT_EQ(gateErrorOf([&] { exclusive.finish(unresolvedLocation(), Result::completed()); }),
              Kind::invalidTransition);
    auto moved = LibraryLocation::at("/new", LibraryLocation::Move("/old", "/new"));
    exclusive.finish(moved, Result::completed());

    std::vector<Phase::Kind> phases;
    for (const auto& snapshot : takeBuffered(stream))
        phases.push_back(snapshot.phase().kind());
    EXPECT_EQ(phases, (std::vector<Phase::Kind>{Phase::Kind::open, Phase::Kind::draining,
                                                Phase::Kind::moving, Phase::Kind::moving,
                                                Phase::Kind::moving, Phase::Kind::rebinding,
                                                Phase::Kind::open}));
    auto done = gate->snapshot();
    ASSERT_TRUE(done.outcome());
    EXPECT_EQ(done.outcome()->result(), Result::completed());
    EXPECT_EQ(done.outcome()->location(), moved);
    EXPECT_EQ(done.intent(), Intent::move("/new"));

    // A finished holder is stale for every operation.
    EXPECT_EQ(gateErrorOf([&] { exclusive.report(one); }), Kind::invalidExclusive);
    EXPECT_EQ(gateErrorOf([&] { exclusive.rebinding(); }), Kind::invalidExclusive);
    EXPECT_EQ(gateErrorOf([&] { exclusive.finish(someLocation()); }), Kind::invalidExclusive);
    EXPECT_EQ(gateErrorOf([&] { exclusive.finish(someLocation(), Result::completed()); }),
              Kind::invalidExclusive);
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

TEST(LibraryGatePause, OutcomesHaveFreshIdsAndKeepUntilTheNextEnd) {
    auto gate = LibraryGate::create();
    gate->beginPause(Intent::startup()).cancel();
    auto first = gate->snapshot().outcome();
    auto next = gate->beginPause(Intent::move("/x"));
    // The new pause shows its intent but still the previous outcome.
    EXPECT_EQ(gate->snapshot().outcome(), first);
    EXPECT_EQ(gate->snapshot().intent(), Intent::move("/x"));
    next.cancel();
    auto second = gate->snapshot().outcome();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->result(), second->result());
    EXPECT_EQ(first->location(), second->location());
    EXPECT_NE(first->id(), second->id());
    EXPECT_NE(first, second);

    // Same result, folders that differ only by a trailing slash: different outcomes too.
    auto a = gate->beginPause(Intent::startup()).enterExclusive();
    a.rebinding();
    a.finish(someLocation("/lib"), Result::completed());
    auto withoutSlash = gate->snapshot().outcome();
    auto b = gate->beginPause(Intent::startup()).enterExclusive();
    b.rebinding();
    b.finish(someLocation("/lib/"), Result::completed());
    auto withSlash = gate->snapshot().outcome();
    EXPECT_NE(withoutSlash->location(), withSlash->location());
    EXPECT_NE(withoutSlash, withSlash);
}

TEST(LibraryGatePause, StalePauseAndHolderFailInEveryPhase) {
    auto gate = LibraryGate::create();
    auto stale = gate->beginPause(Intent::startup());
    stale.cancel();
    auto staleHolder = [&] {
        auto e = gate->beginPause(Intent::startup()).enterExclusive();
        e.rebinding();
        e.finish(someLocation(), Result::completed());
        return e;
    }();
    auto checkStale = [&] {
        EXPECT_EQ(gateErrorOf([&] { stale.cancel(); }), Kind::invalidPause);
        EXPECT_EQ(gateErrorOf([&] { stale.enterExclusive(); }), Kind::invalidPause);
        EXPECT_EQ(gateErrorOf([&] { stale.drained(); }), Kind::invalidPause);
        EXPECT_EQ(gateErrorOf([&] { staleHolder.report(LibraryGateProgress(0, {}, "")); }),
                  Kind::invalidExclusive);
        EXPECT_EQ(gateErrorOf([&] { staleHolder.rebinding(); }), Kind::invalidExclusive);
    };
    checkStale();  // open
    auto current = gate->beginPause(Intent::startup());
    checkStale();  // draining
    auto holder = current.enterExclusive();
    checkStale();  // moving
    holder.rebinding();
    checkStale();  // rebinding
    holder.finish(someLocation(), Result::completed());
    auto recovery = gate->beginPause(Intent::startup()).enterExclusive();
    recovery.finish(unresolvedLocation());
    checkStale();  // recoveryRequired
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
