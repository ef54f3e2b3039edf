#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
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
