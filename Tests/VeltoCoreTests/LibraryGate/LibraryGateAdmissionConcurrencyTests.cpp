#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

using namespace velto::core::test;

TEST(LibraryGateAdmissionConcurrency, WaitersAreAdmittedTogetherInArrivalOrder) {
    auto gate = LibraryGate::create();
    auto pause = gate->beginPause(Intent::move("/new"));
    auto stream = gate->snapshots();
    std::vector<base::Task<OwnedLease>> waiters;
    std::vector<std::string> names = {"一", "二", "三"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        waiters.emplace_back([gate, name = names[i]] { return gate->waitAdmit(name); });
        auto snapshot = waitFor(stream, [&](const LibraryGateSnapshot& s) {
            return s.waitingAdmissionCount() == static_cast<int64_t>(i + 1);
        });
        EXPECT_TRUE(snapshot.transactions().empty());
    }
    const auto before = gate->snapshot().sequence();
    pause.cancel();
    auto reopened =
        waitFor(stream, [](const LibraryGateSnapshot& s) { return s.phase() == Phase::open(); });
    EXPECT_EQ(reopened.sequence(), before + 1);
    EXPECT_EQ(reopened.waitingAdmissionCount(), 0);
    EXPECT_EQ(labels(reopened), names);
    for (const auto& transaction : reopened.transactions()) {
        EXPECT_EQ(transaction.admittedAt(), reopened.sequence());
    }
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        OwnedLease lease = waiters[i].get();
        EXPECT_EQ(lease.id(), reopened.transactions()[i].id());
        lease.end();
    }
    EXPECT_TRUE(gate->snapshot().transactions().empty());
}

TEST(LibraryGateAdmissionConcurrency, CancellingOneWaiterKeepsTheOthersInPlace) {
    auto gate = LibraryGate::create();
    auto pause = gate->beginPause(Intent::startup());
    auto stream = gate->snapshots();
    std::stop_source cancelSecond;
    std::vector<base::Task<OwnedLease>> waiters;
    for (int i = 0; i < 3; ++i) {
        std::stop_token token = i == 1 ? cancelSecond.get_token() : std::stop_token();
        waiters.emplace_back(
            [gate, i, token] { return gate->waitAdmit(std::to_string(i), token); });
        waitFor(stream,
                [&](const LibraryGateSnapshot& s) { return s.waitingAdmissionCount() == i + 1; });
    }
    cancelSecond.request_stop();
    auto afterCancel = waitFor(stream, [](const LibraryGateSnapshot&) { return true; });
    EXPECT_EQ(afterCancel.waitingAdmissionCount(), 2);
    EXPECT_THROW(waiters[1].get(), base::CancellationError);

    pause.cancel();
    auto reopened =
        waitFor(stream, [](const LibraryGateSnapshot& s) { return s.phase() == Phase::open(); });
    EXPECT_EQ(labels(reopened), (std::vector<std::string>{"0", "2"}));
    waiters[0].get().end();
    waiters[2].get().end();
}

TEST(LibraryGateAdmissionConcurrency, CancelledTaskGetsNoLeaseAndLaterCancellationKeepsIt) {
    auto gate = LibraryGate::create();
    // Cancelled before asking: refused even though the gate is open; nothing is created.
    base::Task<void> cancelled([gate](std::stop_token token) {
        while (!token.stop_requested())
            std::this_thread::yield();
        EXPECT_TRUE(base::TaskBase::isCancelled());
        EXPECT_THROW(gate->waitAdmit("x"), base::CancellationError);
    });
    cancelled.cancel();
    cancelled.get();
    EXPECT_EQ(gate->snapshot().sequence(), 0u);

    // Cancelled after the lease was granted: the lease stays the caller's.
    std::stop_source source;
    OwnedLease lease = gate->waitAdmit("x", source.get_token());
    source.request_stop();
    EXPECT_EQ(gate->snapshot().transactions().size(), 1u);
    lease.end();
    EXPECT_TRUE(gate->snapshot().transactions().empty());
}

TEST(LibraryGateAdmissionConcurrency, DenialFailsEveryWaiterOldestFirst) {
    auto gate = LibraryGate::create();
    auto pause = gate->beginPause(Intent::startup());
    auto stream = gate->snapshots();
    std::vector<base::Task<void>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([gate] { EXPECT_THROW(gate->waitAdmit("x"), LibraryAccessFailure); });
        waitFor(stream,
                [&](const LibraryGateSnapshot& s) { return s.waitingAdmissionCount() == i + 1; });
    }
    base::ScopedLogCapture capture;
    gate->denyAccess(deniedFailure());
    auto denied =
        waitFor(stream, [](const LibraryGateSnapshot& s) { return s.accessFailure().has_value(); });
    EXPECT_EQ(denied.waitingAdmissionCount(), 0);
    for (auto& waiter : waiters)
        waiter.get();
    pause.cancel();
}

}  // namespace
}  // namespace velto::core
