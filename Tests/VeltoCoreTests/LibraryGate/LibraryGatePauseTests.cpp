#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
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

}  // namespace
}  // namespace velto::core
