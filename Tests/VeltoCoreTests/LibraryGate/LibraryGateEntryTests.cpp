#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

using namespace velto::core::test;

TEST(LibraryGateEntry, NestedEntriesShareTheOuterLease) {
    auto gate = LibraryGate::create();
    auto stream = gate->snapshots();
    std::shared_ptr<LibraryLease> outer;
    std::shared_ptr<LibraryLease> inner;
    gate->withEntry("A", [&] {
        outer = LibraryLease::current();
        gate->withEntry("B", [&] { inner = LibraryLease::current(); });
        EXPECT_EQ(LibraryLease::current(), outer);
    });
    EXPECT_EQ(LibraryLease::current(), nullptr);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer, inner);

    auto published = takeBuffered(stream);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[1].sequence(), 1u);
    EXPECT_EQ(labels(published[1]), (std::vector<std::string>{"A"}));
    EXPECT_EQ(published[1].transactions()[0].id(), outer->id());
    EXPECT_EQ(published[2].sequence(), 2u);
    EXPECT_TRUE(published[2].transactions().empty());
}

TEST(LibraryGateEntry, BindingIsRestoredOnEveryExitAndValuesPassThrough) {
    auto gate = LibraryGate::create();
    auto stream = gate->snapshots();
    struct BodyFailure : std::runtime_error {
        BodyFailure() : std::runtime_error("body") {}
    };
    EXPECT_THROW(gate->withEntry("失败",
                                 [&] {
                                     EXPECT_NE(LibraryLease::current(), nullptr);
                                     throw BodyFailure();
                                 }),
                 BodyFailure);
    EXPECT_EQ(LibraryLease::current(), nullptr);
    // The lease was removed: one snapshot with it, one without.
    auto published = takeBuffered(stream);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_TRUE(published[2].transactions().empty());

    EXPECT_EQ(gate->withEntry("x", [] { return 42; }), 42);
    EXPECT_EQ(gate->withEntry("x", [] { return std::string("值"); }), "值");
    auto owned = gate->withEntry("x", [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);
    gate->withEntry("x", [] {});

    // An outer binding of another value comes back after the entry.
    auto other = LibraryGate::create();
    auto lease = other->admit("外");
    LibraryLease::withCurrent(lease.handle(), [&] {
        gate->withEntry("内", [&] { EXPECT_NE(LibraryLease::current(), lease.handle()); });
        EXPECT_EQ(LibraryLease::current(), lease.handle());
        EXPECT_THROW(gate->withEntry("内", [] { throw BodyFailure(); }), BodyFailure);
        EXPECT_EQ(LibraryLease::current(), lease.handle());
    });
    lease.end();
}

TEST(LibraryGateEntry, HoldInsideAnEntryExtendsItsLease) {
    auto gate = LibraryGate::create();
    OwnedLease held;
    gate->withEntry("A", [&] {
        held = gate->hold("ignored");
        EXPECT_EQ(held.handle(), LibraryLease::current());
    });
    auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.sequence(), 1u);
    EXPECT_EQ(labels(snapshot), (std::vector<std::string>{"A"}));
    held.end();
    EXPECT_EQ(gate->snapshot().sequence(), 2u);
    EXPECT_TRUE(gate->snapshot().transactions().empty());
}

TEST(LibraryGateEntry, InsideWorkContinuesWhileDrainingOutsideWorkIsRefused) {
    auto gate = LibraryGate::create();
    gate->withEntry("inside", [&] {
        auto pause = gate->beginPause(Intent::startup());
        const auto sequence = gate->snapshot().sequence();
        bool ran = false;
        gate->withEntry("again", [&] { ran = true; });
        EXPECT_TRUE(ran);
        EXPECT_FALSE(gate->enter("again"));
        OwnedLease extra = gate->hold("again");
        EXPECT_TRUE(extra);
        extra.end();
        EXPECT_EQ(gate->snapshot().sequence(), sequence);

        // A task with no lease is outside.
        LibraryLease::withCurrent(nullptr, [&] {
            bool outsideRan = false;
            EXPECT_EQ(
                pausedErrorOf([&] { gate->withEntry("outside", [&] { outsideRan = true; }); }),
                LibraryPaused::Kind::paused);
            EXPECT_FALSE(outsideRan);
            EXPECT_EQ(pausedErrorOf([&] { gate->enter("outside"); }), LibraryPaused::Kind::paused);
        });
        EXPECT_EQ(gate->snapshot().sequence(), sequence);
        pause.cancel();
    });

    auto holder = gate->beginPause(Intent::startup()).enterExclusive();
    holder.finish(unresolvedLocation());
    const auto sequence = gate->snapshot().sequence();
    EXPECT_EQ(pausedErrorOf([&] { gate->withEntry("outside", [] {}); }),
              LibraryPaused::Kind::recovery);
    EXPECT_EQ(pausedErrorOf([&] { gate->hold("outside"); }), LibraryPaused::Kind::recovery);
    EXPECT_EQ(gate->snapshot().sequence(), sequence);
}

TEST(LibraryGateEntry, DeniedAccessRefusesEvenInsideAndTheHolder) {
    auto gate = LibraryGate::create();
    LibraryAccessFailure failure("/srv/lib", LibraryAccessFailure::Cause::permissions());
    base::ScopedLogCapture capture;
    gate->withEntry("inside", [&] {
        gate->denyAccess(failure);
        EXPECT_THROW(gate->withEntry("again", [] {}), LibraryAccessFailure);
        EXPECT_THROW(gate->hold("again"), LibraryAccessFailure);
    });
    EXPECT_TRUE(gate->snapshot().transactions().empty());

    auto other = LibraryGate::create();
    auto holder = other->beginPause(Intent::startup()).enterExclusive();
    other->denyAccess(failure);
    LibraryExclusive::withCurrent(holder, [&] {
        EXPECT_THROW(other->enter("x"), LibraryAccessFailure);
        EXPECT_EQ(other->requireExclusive(), holder);
    });
}

TEST(LibraryGateEntry, ExclusiveHolderPassesWithoutALease) {
    auto gate = LibraryGate::create();
    EXPECT_EQ(gateErrorOf([&] { gate->requireExclusive(); }),
              LibraryGateError::Kind::invalidExclusive);
    auto holder = gate->beginPause(Intent::move("/new")).enterExclusive();
    EXPECT_EQ(gateErrorOf([&] { gate->requireExclusive(); }),
              LibraryGateError::Kind::invalidExclusive);
    const auto sequence = gate->snapshot().sequence();
    LibraryExclusive::withCurrent(holder, [&] {
        EXPECT_FALSE(gate->enter("x"));
        EXPECT_FALSE(gate->hold("x"));
        bool ran = false;
        gate->withEntry("x", [&] {
            ran = true;
            EXPECT_EQ(LibraryLease::current(), nullptr);
            EXPECT_EQ(gate->requireExclusive(), holder);
        });
        EXPECT_TRUE(ran);
        EXPECT_EQ(gate->snapshot().sequence(), sequence);

        // The holder of another gate is no holder here.
        auto other = LibraryGate::create();
        EXPECT_EQ(gateErrorOf([&] { other->requireExclusive(); }),
                  LibraryGateError::Kind::invalidExclusive);
        OwnedLease outside = other->enter("x");
        EXPECT_TRUE(outside);
        outside.end();

        holder.rebinding();
        holder.finish(someLocation(), Result::completed());
        EXPECT_EQ(gateErrorOf([&] { gate->requireExclusive(); }),
                  LibraryGateError::Kind::invalidExclusive);
        OwnedLease lease = gate->enter("after");
        EXPECT_TRUE(lease);
        lease.end();
    });
}

TEST(LibraryGateEntry, EntriesOfTwoGatesAreIndependent) {
    auto first = LibraryGate::create();
    auto second = LibraryGate::create();
    first->withEntry("first", [&] {
        auto outer = LibraryLease::current();
        second->withEntry("second", [&] {
            auto inner = LibraryLease::current();
            EXPECT_NE(inner, outer);
            EXPECT_EQ(labels(second->snapshot()), (std::vector<std::string>{"second"}));
            // The first gate's lease is not bound here, so this is a new lease of it.
            OwnedLease another = first->enter("first again");
            EXPECT_TRUE(another);
            EXPECT_EQ(labels(first->snapshot()),
                      (std::vector<std::string>{"first", "first again"}));
            another.end();
        });
    });
    EXPECT_TRUE(first->snapshot().transactions().empty());
    EXPECT_TRUE(second->snapshot().transactions().empty());
}

TEST(LibraryGateEntry, StaleBindingIsOutside) {
    auto gate = LibraryGate::create();
    auto lease = gate->admit("ended by its other holder");
    auto handle = lease.handle();
    LibraryLease::withCurrent(handle, [&] {
        lease.end();
        OwnedLease fresh = gate->enter("fresh");
        ASSERT_TRUE(fresh);
        EXPECT_NE(fresh.id(), handle->id());
        fresh.end();
        auto pause = gate->beginPause(Intent::startup());
        EXPECT_EQ(pausedErrorOf([&] { gate->enter("fresh"); }), LibraryPaused::Kind::paused);
        pause.cancel();
    });
}

TEST(LibraryGateEntry, RetainWhileDrainingPostponesTheDrain) {
    auto gate = LibraryGate::create();
    auto lease = gate->admit("x");
    auto pause = gate->beginPause(Intent::startup());
    OwnedLease extra = lease->retain();
    ASSERT_TRUE(extra);
    lease.end();
    EXPECT_EQ(gateErrorOf([&] { pause.enterExclusive(); }),
              LibraryGateError::Kind::transactionsActive);
    extra.end();
    pause.drained();
    pause.enterExclusive();
}

TEST(LibraryGateEntry, StaleRetainAndEndAreIgnoredAndLogged) {
    auto gate = LibraryGate::create();
    auto other = gate->admit("other");
    auto lease = gate->admit("x");
    auto handle = lease.handle();
    lease.end();
    const auto sequence = gate->snapshot().sequence();
    base::ScopedLogCapture capture;
    handle->end();
    EXPECT_FALSE(handle->retain());
    EXPECT_EQ(gate->snapshot().sequence(), sequence);
    EXPECT_EQ(labels(gate->snapshot()), (std::vector<std::string>{"other"}));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.category, "Library");
        EXPECT_EQ(record.level, base::LogLevel::error);
        EXPECT_NE(record.message.find(handle->id().uuidString()), std::string::npos);
    }
    other.end();
}

}  // namespace
}  // namespace velto::core
