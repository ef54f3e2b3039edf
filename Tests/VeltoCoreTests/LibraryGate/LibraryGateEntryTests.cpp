#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
#include "VeltoBase/Concurrency/AsyncStream.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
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

TEST(LibraryGateEntryConcurrency, DroppedHandlesNeverDrainButDroppedOwnersEndAndLog) {
    auto gate = LibraryGate::create();
    // A bare handle dropped without end(): the lease stays for the life of the gate, and a
    // later drain waits until the pause is given up.
    gate->admit("遗留").release();
    auto pause = gate->beginPause(Intent::startup());
    EXPECT_EQ(labels(gate->snapshot()), (std::vector<std::string>{"遗留"}));
    EXPECT_EQ(gateErrorOf([&] { pause.enterExclusive(); }),
              LibraryGateError::Kind::transactionsActive);
    auto stream = gate->snapshots();
    base::Task<std::optional<LibraryGateError::Kind>> drain(
        [&] { return gateErrorOf([&] { pause.drained(); }); });
    waitFor(stream, [](const LibraryGateSnapshot& s) { return s.drainWaiterCount() == 1; });
    pause.cancel();
    EXPECT_EQ(drain.get(), LibraryGateError::Kind::pauseCancelled);
    EXPECT_EQ(labels(gate->snapshot()), (std::vector<std::string>{"遗留"}));

    // An owner dropped while its lease is live ends it, and says so.
    auto other = LibraryGate::create();
    base::ScopedLogCapture capture;
    {
        OwnedLease forgotten = other->admit("忘了结束");
        OwnedLease ended = other->admit("结束了");
        ended.end();
        ended.end();  // empty now: nothing happens
    }
    EXPECT_TRUE(other->snapshot().transactions().empty());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "Library");
    EXPECT_EQ(records[0].level, base::LogLevel::error);
    EXPECT_NE(records[0].message.find("忘了结束"), std::string::npos);

    // Moving an owner moves the reference; assigning over a holding owner ends the old one.
    OwnedLease a = other->admit("a");
    OwnedLease b = std::move(a);
    EXPECT_FALSE(a);
    b = other->admit("c");
    EXPECT_EQ(labels(other->snapshot()), (std::vector<std::string>{"c"}));
    auto raw = b.release();
    OwnedLease adopted(raw);
    adopted.end();
    EXPECT_TRUE(other->snapshot().transactions().empty());
}

// MARK: - Task-local binding across threads

TEST(LibraryGateEntryConcurrency, SubmittedWorkSeesTheEntryBinding) {
    auto gate = LibraryGate::create();
    base::SerialQueue queue("gate-tests");
    base::ManualClock clock;
    base::AsyncStream<int> events;
    std::shared_ptr<LibraryLease> entryLease;
    base::Promise<std::shared_ptr<LibraryLease>> fromTimer;
    base::Promise<std::shared_ptr<LibraryLease>> fromCallback;
    base::AsyncStream<int>::Subscription subscription;

    auto fromQueue = gate->withEntry("提交", [&] {
        entryLease = LibraryLease::current();
        clock.schedule(std::chrono::seconds(1),
                       [&] { fromTimer.setValue(LibraryLease::current()); });
        subscription =
            events.subscribe(queue, [&](int) { fromCallback.setValue(LibraryLease::current()); });
        return queue.submit([] { return LibraryLease::current(); });
    });
    // The entry has ended; the work runs afterwards and still sees the (now stale) binding.
    ASSERT_TRUE(entryLease);
    EXPECT_EQ(LibraryLease::current(), nullptr);
    events.yield(1);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(fromQueue.get(), entryLease);
    EXPECT_EQ(fromTimer.future().get(), entryLease);
    EXPECT_EQ(fromCallback.future().get(), entryLease);
    // Work outside any entry sees nothing.
    EXPECT_EQ(queue.submit([] { return LibraryLease::current(); }).get(), nullptr);
}

TEST(LibraryGateEntryConcurrency, ChildTasksInheritASnapshotButOwnNoReference) {
    auto gate = LibraryGate::create();
    base::Promise<void> entryEnded;
    auto ended = entryEnded.future();
    std::shared_ptr<LibraryLease> entryLease;
    std::optional<base::Task<OwnedLease>> child;
    std::optional<base::Task<std::shared_ptr<LibraryLease>>> detached;
    gate->withEntry("父", [&] {
        entryLease = LibraryLease::current();
        child.emplace([&, gate] {
            EXPECT_EQ(LibraryLease::current(), entryLease);
            ended.wait();
            // The entry is over: the inherited binding is stale, so this is a new lease.
            return gate->enter("子");
        });
        detached.emplace(base::Task<std::shared_ptr<LibraryLease>>::detached(
            [] { return LibraryLease::current(); }));
    });
    // The child held no reference: the entry's end removed the lease.
    EXPECT_TRUE(gate->snapshot().transactions().empty());
    entryEnded.setValue();
    OwnedLease childLease = child->get();
    ASSERT_TRUE(childLease);
    EXPECT_NE(childLease.id(), entryLease->id());
    EXPECT_EQ(labels(gate->snapshot()), (std::vector<std::string>{"子"}));
    childLease.end();
    EXPECT_EQ(detached->get(), nullptr);
}

TEST(LibraryGateEntryConcurrency, ChildThatHoldsItsOwnReferenceKeepsTheLease) {
    auto gate = LibraryGate::create();
    base::Promise<void> release;
    auto released = release.future();
    std::optional<base::Task<void>> child;
    gate->withEntry("父", [&] {
        OwnedLease reference = gate->hold("父");
        child.emplace([&, reference = std::make_shared<OwnedLease>(std::move(reference))] {
            LibraryLease::withCurrent(reference->handle(), [&] {
                released.wait();
                EXPECT_FALSE(gate->enter("子"));
            });
            reference->end();
        });
    });
    // The lease outlives the entry until the child ends its reference.
    EXPECT_EQ(labels(gate->snapshot()), (std::vector<std::string>{"父"}));
    auto pause = gate->beginPause(Intent::startup());
    release.setValue();
    child->get();
    pause.drained();
    EXPECT_TRUE(gate->snapshot().transactions().empty());
}

TEST(LibraryGateEntryConcurrency, ConcurrentTasksNeverSeeEachOthersBindings) {
    auto gate = LibraryGate::create();
    constexpr int kTasks = 8;
    constexpr int kRounds = 50;
    std::barrier sync(kTasks);
    std::vector<base::Task<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string label = "task " + std::to_string(t);
                gate->withEntry(label, [&] {
                    auto mine = LibraryLease::current();
                    sync.arrive_and_wait();  // every task is inside its own entry now
                    EXPECT_EQ(LibraryLease::current(), mine);
                    bool found = false;
                    const auto snapshot = gate->snapshot();
                    for (const auto& transaction : snapshot.transactions()) {
                        if (transaction.id() == mine->id()) {
                            found = true;
                            EXPECT_EQ(transaction.label(), label);
                        }
                    }
                    EXPECT_TRUE(found);
                    EXPECT_FALSE(gate->enter(label));
                    sync.arrive_and_wait();
                });
            }
        });
    }
    for (auto& task : tasks)
        task.get();
    EXPECT_TRUE(gate->snapshot().transactions().empty());
    EXPECT_EQ(gate->snapshot().sequence(), 2u * kTasks * kRounds);
}

}  // namespace
}  // namespace velto::core
