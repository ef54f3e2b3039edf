#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

using namespace velto::core::test;

// Handles shared between the stress threads: the gate's current pause and exclusive holder
// as some thread last saw them, and the stop sources of the waiting admissions.
struct SharedHandles {
    std::mutex mutex;
    std::optional<LibraryPause> pause;
    std::optional<LibraryExclusive> exclusive;
    std::map<int, std::stop_source> waits;

    std::optional<LibraryPause> takePause() {
        std::lock_guard lock(mutex);
        return std::exchange(pause, std::nullopt);
    }
    std::optional<LibraryExclusive> takeExclusive() {
        std::lock_guard lock(mutex);
        return std::exchange(exclusive, std::nullopt);
    }
};

struct Counters {
    std::atomic<int> waitsStarted{0};
    std::atomic<int> waitsAdmitted{0};
    std::atomic<int> waitsCancelled{0};
    std::atomic<int> drainsStarted{0};
    std::atomic<int> drainsCompleted{0};
    std::atomic<int> drainsCancelled{0};
    std::atomic<int> drainsStale{0};
    std::atomic<int> drainOrderViolations{0};
    std::atomic<int> admits{0};
    std::atomic<int> exclusives{0};
    std::atomic<int> finishes{0};
};

// One thread that never blocks for long: its leases are ended at once, so drains complete;
// it pauses, cancels, takes exclusive access, finishes and cancels waiters at random.
void driver(LibraryGate& gate, SharedHandles& shared, Counters& counters, unsigned seed,
            int steps) {
    std::mt19937 random(seed);
    for (int step = 0; step < steps; ++step) {
        switch (random() % 8) {
            case 0:
            case 1: {  // admit, sometimes with nested entries and extra references
                try {
                    OwnedLease lease =
                        random() % 2
                            ? gate.admit("admit")
                            : gate.admitRun(LibraryGateSession(Uuid::randomNonSecret(), "run"));
                    ++counters.admits;
                    LibraryLease::withCurrent(lease.handle(), [&] {
                        gate.withEntry("nested", [&] {
                            OwnedLease extra = gate.hold("hold");
                            OwnedLease retained = lease->retain();
                            extra.end();
                            retained.end();
                        });
                    });
                    lease.end();
                } catch (const LibraryPaused&) {
                }
                break;
            }
            case 2: {  // pause
                try {
                    auto pause = gate.beginPause(LibraryGateSnapshot::Intent::move(
                        "/dest/" + std::to_string(seed) + "/" + std::to_string(step)));
                    std::lock_guard lock(shared.mutex);
                    shared.pause = pause;
                } catch (const LibraryGateError&) {
                }
                break;
            }
            case 3: {  // drain the current pause, checking that its snapshot came first
                std::optional<LibraryPause> pause;
                {
                    std::lock_guard lock(shared.mutex);
                    pause = shared.pause;
                }
                if (!pause) break;
                auto observer = gate.snapshots();
                ++counters.drainsStarted;
                try {
                    pause->drained();
                    ++counters.drainsCompleted;
                    // Nothing can be admitted while the pause lasts, so the snapshot that
                    // shows it drained is buffered already, whoever published it.
                    bool seen = false;
                    for (const auto& s : takeBuffered(observer)) {
                        if (s.phase() == LibraryGateSnapshot::Phase::draining() &&
                            s.transactions().empty() && s.runs().empty() &&
                            s.drainWaiterCount() == 0) {
                            seen = true;
                        }
                    }
                    if (!seen) ++counters.drainOrderViolations;
                } catch (const LibraryGateError& error) {
                    if (error.kind() == LibraryGateError::Kind::pauseCancelled) {
                        ++counters.drainsCancelled;
                    } else {
                        ++counters.drainsStale;
                    }
                }
                break;
            }
            case 4: {  // cancel the pause
                if (auto pause = shared.takePause()) {
                    try {
                        pause->cancel();
                    } catch (const LibraryGateError&) {
                    }
                }
                break;
            }
            case 5: {  // exclusive access
                if (auto pause = shared.takePause()) {
                    try {
                        auto exclusive = pause->enterExclusive();
                        ++counters.exclusives;
                        LibraryExclusive::withCurrent(exclusive, [&] {
                            EXPECT_EQ(gate.requireExclusive(), exclusive);
                            EXPECT_FALSE(gate.enter("holder"));
                            exclusive.report(LibraryGateProgress(1, 2, "移动库"));
                        });
                        std::lock_guard lock(shared.mutex);
                        shared.exclusive = exclusive;
                    } catch (const LibraryGateError& error) {
                        if (error.kind() == LibraryGateError::Kind::transactionsActive) {
                            std::lock_guard lock(shared.mutex);
                            if (!shared.pause) shared.pause = pause;
                        }
                    }
                }
                break;
            }
            case 6: {  // finish: reopen, or go through recovery first
                if (auto exclusive = shared.takeExclusive()) {
                    try {
                        if (random() % 3 == 0) {
                            exclusive->finish(unresolvedLocation());
                            exclusive = gate.beginRecovery();
                        }
                        exclusive->rebinding();
                        exclusive->finish(someLocation(), LibraryGateOutcome::Result::completed());
                        ++counters.finishes;
                    } catch (const LibraryGateError& error) {
                        ADD_FAILURE() << "finish failed: " << error.what();
                    }
                }
                break;
            }
            case 7: {  // cancel a waiting admission
                std::lock_guard lock(shared.mutex);
                if (!shared.waits.empty()) {
                    auto it = shared.waits.begin();
                    std::advance(it, random() % shared.waits.size());
                    it->second.request_stop();
                }
                break;
            }
        }
    }
}

// A thread that waits for admission again and again; it may block until a driver reopens.
void waiter(LibraryGate& gate, SharedHandles& shared, Counters& counters, int id, int steps,
            const std::atomic<bool>& stop) {
    for (int step = 0; step < steps && !stop.load(); ++step) {
        std::stop_source source;
        const int key = id * 1000000 + step;
        {
            std::lock_guard lock(shared.mutex);
            shared.waits.emplace(key, source);
        }
        ++counters.waitsStarted;
        try {
            OwnedLease lease = gate.waitAdmit("wait", source.get_token());
            ++counters.waitsAdmitted;
            lease.end();
        } catch (const base::CancellationError&) {
            ++counters.waitsCancelled;
        }
        std::lock_guard lock(shared.mutex);
        shared.waits.erase(key);
    }
}

TEST(LibraryGateConcurrency, RandomOperationsKeepTheGateConsistent) {
    auto gate = LibraryGate::create();
    base::ScopedLogCapture capture;
    SharedHandles shared;
    Counters counters;

    // Checks every published snapshot as it arrives.
    std::atomic<int> gaps{0};
    std::atomic<uint64_t> lastSeen{0};
    std::atomic<int> received{0};
    auto stream = gate->snapshots();
    base::Task<void> checker([&] {
        std::optional<uint64_t> previous;
        while (auto snapshot = stream.next()) {
            if (previous && snapshot->sequence() != *previous + 1) ++gaps;
            previous = snapshot->sequence();
            lastSeen = *previous;
            ++received;
            const auto phase = snapshot->phase().kind();
            const bool exclusivePhase = phase == LibraryGateSnapshot::Phase::Kind::moving ||
                                        phase == LibraryGateSnapshot::Phase::Kind::rebinding ||
                                        phase == LibraryGateSnapshot::Phase::Kind::recoveryRequired;
            if (exclusivePhase && (!snapshot->transactions().empty() || !snapshot->runs().empty()))
                ++gaps;
            if (phase == LibraryGateSnapshot::Phase::Kind::open &&
                snapshot->waitingAdmissionCount() != 0)
                ++gaps;
        }
    });

    constexpr int kDrivers = 4;
    constexpr int kWaiters = 4;
    constexpr int kSteps = 1500;
    std::atomic<bool> stopWaiters{false};
    std::vector<base::Task<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] { waiter(*gate, shared, counters, i, kSteps, stopWaiters); });
    }
    std::vector<base::Task<void>> drivers;
    for (int i = 0; i < kDrivers; ++i) {
        drivers.emplace_back(
            [&, i] { driver(*gate, shared, counters, 1000u + static_cast<unsigned>(i), kSteps); });
    }
    for (auto& d : drivers)
        d.get();

    // Reopen the gate and release every waiter.
    stopWaiters = true;
    if (auto exclusive = shared.takeExclusive()) {
        exclusive->rebinding();
        exclusive->finish(someLocation(), LibraryGateOutcome::Result::completed());
    }
    if (auto pause = shared.takePause()) {
        try {
            pause->cancel();
        } catch (const LibraryGateError&) {
        }
    }
    EXPECT_EQ(gate->snapshot().phase(), LibraryGateSnapshot::Phase::open());
    for (auto& w : waiters)
        w.get();

    auto final = gate->snapshot();
    EXPECT_TRUE(final.transactions().empty());
    EXPECT_TRUE(final.runs().empty());
    EXPECT_EQ(final.waitingAdmissionCount(), 0);
    EXPECT_EQ(final.drainWaiterCount(), 0);

    // Every wait and every drain ended exactly once, one way.
    EXPECT_EQ(counters.waitsStarted.load(),
              counters.waitsAdmitted.load() + counters.waitsCancelled.load());
    EXPECT_EQ(counters.drainsStarted.load(), counters.drainsCompleted.load() +
                                                 counters.drainsCancelled.load() +
                                                 counters.drainsStale.load());
    EXPECT_EQ(counters.drainOrderViolations.load(), 0);
    // No reference was dropped or ended twice by the gate itself.
    EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;

    const auto finalSequence = final.sequence();
    shared.pause.reset();
    shared.exclusive.reset();
    gate.reset();  // finishes the stream
    checker.get();
    EXPECT_EQ(gaps.load(), 0);
    EXPECT_EQ(lastSeen.load(), finalSequence);
    EXPECT_EQ(static_cast<uint64_t>(received.load()), finalSequence + 1);
    // Make sure the run exercised what it is meant to.
    EXPECT_GT(counters.waitsAdmitted.load(), 0);
    EXPECT_GT(counters.waitsCancelled.load(), 0);
    EXPECT_GT(counters.exclusives.load(), 0);
    EXPECT_GT(counters.finishes.load(), 0);
    EXPECT_GT(counters.drainsCompleted.load(), 0);
}

TEST(LibraryGateConcurrency, CancellingAWaiterWhileTheGateReopensHasOneResult) {
    int admitted = 0;
    int cancelled = 0;
    base::ScopedLogCapture capture;
    for (int round = 0; round < 200; ++round) {
        auto gate = LibraryGate::create();
        auto pause = gate->beginPause(LibraryGateSnapshot::Intent::startup());
        auto stream = gate->snapshots();
        std::stop_source source;
        base::Task<std::optional<OwnedLease>> waiting([&]() -> std::optional<OwnedLease> {
            try {
                return gate->waitAdmit("等待", source.get_token());
            } catch (const base::CancellationError&) {
                return std::nullopt;
            }
        });
        waitFor(stream,
                [](const LibraryGateSnapshot& s) { return s.waitingAdmissionCount() == 1; });

        std::barrier start(2);
        base::Task<void> reopen([&] {
            start.arrive_and_wait();
            pause.cancel();
        });
        start.arrive_and_wait();
        source.request_stop();
        reopen.get();

        std::optional<OwnedLease> result = waiting.get();
        auto snapshot = gate->snapshot();
        EXPECT_EQ(snapshot.waitingAdmissionCount(), 0);
        if (result) {
            ++admitted;
            ASSERT_EQ(snapshot.transactions().size(), 1u);
            EXPECT_EQ(snapshot.transactions()[0].id(), result->id());
            result->end();
        } else {
            ++cancelled;
            // The cancelled waiter left no lease behind.
            EXPECT_TRUE(snapshot.transactions().empty());
        }
        EXPECT_TRUE(gate->snapshot().transactions().empty());
        // Exactly one change removed the waiter: either the reopening or the cancellation.
        int removals = 0;
        int64_t waiting_ = 1;
        for (const auto& s : takeBuffered(stream)) {
            if (s.waitingAdmissionCount() < waiting_) ++removals;
            waiting_ = s.waitingAdmissionCount();
        }
        EXPECT_EQ(removals, 1);
    }
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(admitted + cancelled, 200);
}

}  // namespace
}  // namespace velto::core
