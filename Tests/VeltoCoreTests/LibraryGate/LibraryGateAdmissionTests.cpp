#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

using namespace velto::core::test;

TEST(LibraryGateAdmission, FreshGateIsOpenAndEmpty) {
    auto gate = LibraryGate::create();
    auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.sequence(), 0u);
    EXPECT_EQ(snapshot.phase(), Phase::open());
    EXPECT_FALSE(snapshot.intent());
    EXPECT_TRUE(snapshot.transactions().empty());
    EXPECT_TRUE(snapshot.runs().empty());
    EXPECT_EQ(snapshot.waitingAdmissionCount(), 0);
    EXPECT_EQ(snapshot.drainWaiterCount(), 0);
    EXPECT_FALSE(snapshot.outcome());
    EXPECT_FALSE(snapshot.accessFailure());
    EXPECT_FALSE(snapshot.progress());

    auto stream = gate->snapshots();
    auto first = stream.tryNext();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, snapshot);
    EXPECT_FALSE(stream.tryNext());
}

TEST(LibraryGateAdmission, TransactionsAndRunsAreListedInAdmissionOrder) {
    auto gate = LibraryGate::create();
    auto stream = gate->snapshots();
    auto a = gate->admit("加载库");
    LibraryGateSession session(Uuid::randomNonSecret(), "对话");
    auto run = gate->admitRun(session);
    auto b = gate->admit("发送消息");

    auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.sequence(), 3u);
    ASSERT_EQ(snapshot.transactions().size(), 2u);
    EXPECT_EQ(snapshot.transactions()[0].id(), a.id());
    EXPECT_EQ(snapshot.transactions()[0].label(), "加载库");
    EXPECT_EQ(snapshot.transactions()[0].admittedAt(), 1u);
    EXPECT_EQ(snapshot.transactions()[1].id(), b.id());
    EXPECT_EQ(snapshot.transactions()[1].admittedAt(), 3u);
    ASSERT_EQ(snapshot.runs().size(), 1u);
    EXPECT_EQ(snapshot.runs()[0].id(), run.id());
    EXPECT_EQ(snapshot.runs()[0].session(), session);
    EXPECT_EQ(snapshot.runs()[0].admittedAt(), 2u);

    // One element per change, each the state right after it.
    auto published = takeBuffered(stream);
    ASSERT_EQ(published.size(), 4u);
    for (std::size_t i = 0; i < published.size(); ++i)
        EXPECT_EQ(published[i].sequence(), i);
    EXPECT_EQ(published[3], snapshot);

    a.end();
    run.end();
    b.end();
    EXPECT_EQ(gate->snapshot().sequence(), 6u);
    EXPECT_TRUE(gate->snapshot().transactions().empty());
    EXPECT_TRUE(gate->snapshot().runs().empty());
}

TEST(LibraryGateAdmission, SnapshotsThatDifferOnlyInSequenceDiffer) {
    auto gate = LibraryGate::create();
    auto before = gate->snapshot();
    gate->admit("x").end();
    auto after = gate->snapshot();
    EXPECT_EQ(after.sequence(), 2u);
    EXPECT_TRUE(after.transactions().empty());
    EXPECT_NE(before, after);
    EXPECT_EQ(after, gate->snapshot());
}

TEST(LibraryGateAdmission, NotOpenRefusesWithoutPublishing) {
    auto gate = LibraryGate::create();
    auto pause = gate->beginPause(Intent::move("/new"));
    auto stream = gate->snapshots();
    takeBuffered(stream);
    const auto sequence = gate->snapshot().sequence();

    EXPECT_EQ(pausedErrorOf([&] { gate->admit("x"); }), LibraryPaused::Kind::paused);
    EXPECT_EQ(
        pausedErrorOf([&] { gate->admitRun(LibraryGateSession(Uuid::randomNonSecret(), "s")); }),
        LibraryPaused::Kind::paused);

    auto exclusive = pause.enterExclusive();
    EXPECT_EQ(pausedErrorOf([&] { gate->admit("x"); }), LibraryPaused::Kind::paused);
    exclusive.finish(unresolvedLocation());
    EXPECT_EQ(pausedErrorOf([&] { gate->admit("x"); }), LibraryPaused::Kind::recovery);
    EXPECT_EQ(
        pausedErrorOf([&] { gate->admitRun(LibraryGateSession(Uuid::randomNonSecret(), "s")); }),
        LibraryPaused::Kind::recovery);

    // Only enterExclusive and finish published.
    EXPECT_EQ(gate->snapshot().sequence(), sequence + 2);
    EXPECT_EQ(takeBuffered(stream).size(), 2u);
}

TEST(LibraryGateAdmission, DeniedAccessWinsOverEveryPhaseAndIsLogged) {
    auto gate = LibraryGate::create();
    auto earlier = gate->admit("加载库");
    auto pause = gate->beginPause(Intent::startup());
    base::ScopedLogCapture capture;
    gate->denyAccess(deniedFailure());

    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "Library");
    EXPECT_EQ(records[0].level, base::LogLevel::error);
    EXPECT_EQ(records[0].message, "读取库失败：无法访问库：Velto 没有访问“文稿”文件夹的权限");

    EXPECT_THROW(
        {
            try {
                gate->admit("x");
            } catch (const LibraryAccessFailure& failure) {
                EXPECT_EQ(failure, deniedFailure());
                EXPECT_EQ(failure.userMessage(), deniedFailure().userMessage());
                throw;
            }
        },
        LibraryAccessFailure);
    EXPECT_THROW(gate->admitRun(LibraryGateSession(Uuid::randomNonSecret(), "s")),
                 LibraryAccessFailure);
    EXPECT_THROW(gate->waitAdmit("x"), LibraryAccessFailure);
    EXPECT_THROW(gate->enter("x"), LibraryAccessFailure);
    auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.accessFailure(), deniedFailure());
    EXPECT_EQ(snapshot.phase(), Phase::draining());

    // Leases granted before still end, and the drain still completes.
    earlier.end();
    pause.drained();
    EXPECT_TRUE(gate->snapshot().transactions().empty());
    // A second denial replaces the failure and publishes again.
    LibraryAccessFailure other("/srv/lib", LibraryAccessFailure::Cause::permissions());
    const auto sequence = gate->snapshot().sequence();
    gate->denyAccess(other);
    EXPECT_EQ(gate->snapshot().sequence(), sequence + 1);
    EXPECT_EQ(gate->snapshot().accessFailure(), other);
    pause.cancel();
    EXPECT_THROW(gate->beginPause(Intent::startup()), LibraryAccessFailure);
}

TEST(LibraryGateAdmission, LateSubscriberStartsWithTheCurrentState) {
    auto gate = LibraryGate::create();
    for (int i = 0; i < 5; ++i)
        gate->admit("x").release();
    auto stream = gate->snapshots();
    auto first = stream.tryNext();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence(), 5u);
    EXPECT_EQ(first->transactions().size(), 5u);
    EXPECT_FALSE(stream.tryNext());
}

TEST(LibraryGateAdmission, EndedSubscriptionIsRemovedAndDestructionFinishesStreams) {
    auto gate = LibraryGate::create();
    auto kept = gate->snapshots();
    {
        auto dropped = gate->snapshots();
        EXPECT_EQ(gate->subscriberCount(), 2u);
    }
    EXPECT_EQ(gate->subscriberCount(), 1u);
    auto cancelled = gate->snapshots();
    cancelled.cancel();
    EXPECT_EQ(gate->subscriberCount(), 1u);
    gate->admit("x").end();
    EXPECT_EQ(takeBuffered(kept).size(), 3u);

    gate.reset();
    EXPECT_TRUE(kept.isFinished());
    EXPECT_FALSE(kept.next());
}

TEST(LibraryGateAdmission, SubscriberCallingBackIntoTheGateDoesNotDeadlock) {
    auto gate = LibraryGate::create();
    std::vector<uint64_t> seen;
    std::vector<std::string> firstLabels;
    auto subscription = gate->snapshots(base::InlineExecutor::shared(), [&](LibraryGateSnapshot s) {
        seen.push_back(s.sequence());
        if (s.sequence() == 1) {
            // Runs inside the delivery of change 1; its own change queues behind it.
            gate->admit("回调").end();
        }
    });
    gate->admit("x").end();
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(gate->snapshot().sequence(), 4u);
}

}  // namespace
}  // namespace velto::core
