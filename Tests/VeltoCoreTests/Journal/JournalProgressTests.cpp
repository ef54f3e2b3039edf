#include "VeltoCore/Journal/JournalProgress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace progresstest {

using namespace std::chrono_literals;
using Value = JournalProgress::Value;

ChangeProgress change(std::int64_t index, std::int64_t count = 10,
                      ChangeInitiator initiator = ChangeInitiator::user,
                      ChangeKind kind = ChangeKind::move) {
    return ChangeProgress{base::Uuid::randomNonSecret(),
                          kind,
                          "整理",
                          index,
                          count,
                          std::chrono::system_clock::time_point(1000s),
                          initiator};
}

std::int64_t indexOf(const Value& value) {
    return value ? value->stepIndex : -1;
}

// A journal's progress with a clock the test moves.
class JournalProgressTest : public ::testing::Test {
protected:
    std::shared_ptr<std::atomic<std::int64_t>> clock =
        std::make_shared<std::atomic<std::int64_t>>(100);
    JournalProgress progress{
        [clock = clock] { return JournalProgress::Date(std::chrono::seconds(clock->load())); }};
};

TEST_F(JournalProgressTest, ASubscriberFirstSeesTheProgressCurrentWhenItSubscribed) {
    auto idle = progress.progress();
    EXPECT_EQ(idle.tryNext(), std::optional<Value>(Value())) << "none while idle";
    EXPECT_EQ(idle.tryNext(), std::nullopt);

    const ChangeProgress running = change(3);
    progress.publish(running).run();
    EXPECT_EQ(progress.current(), running);
    auto during = progress.progress();
    EXPECT_EQ(during.tryNext(), std::optional<Value>(running));
    EXPECT_EQ(idle.tryNext(), std::optional<Value>(running));

    progress.publish(std::nullopt).run();
    EXPECT_EQ(during.tryNext(), std::optional<Value>(Value()));
    EXPECT_EQ(progress.current(), std::nullopt);
}

TEST_F(JournalProgressTest, ASlowSubscriberKeepsTheNewestSixtyFourValues) {
    auto slow = progress.progress();
    for (int i = 1; i <= 100; ++i)
        progress.publish(change(i)).run();
    std::vector<std::int64_t> read;
    while (auto value = slow.tryNext())
        read.push_back(indexOf(*value));
    ASSERT_EQ(read.size(), JournalProgress::kBufferLimit);
    EXPECT_EQ(read.front(), 37);
    EXPECT_EQ(read.back(), 100);
}

TEST_F(JournalProgressTest, ForegroundChangesMarkTheirLastProgressAndSystemChangesDoNot) {
    struct Case {
        ChangeInitiator initiator;
        bool marks;
    } cases[] = {{ChangeInitiator::user, true},
                 {ChangeInitiator::ai, true},
                 {ChangeInitiator::external, true},
                 {ChangeInitiator::system, false}};
    for (const Case& c : cases) {
        JournalProgress fresh(
            [clock = clock] { return JournalProgress::Date(std::chrono::seconds(clock->load())); });
        clock->store(100);
        fresh.publish(change(1, 10, c.initiator)).run();
        EXPECT_EQ(fresh.lastForeground().has_value(), c.marks) << rawValue(c.initiator);
        // The end of the change is judged by the change that ends.
        clock->store(200);
        fresh.publish(std::nullopt).run();
        EXPECT_EQ(fresh.lastForeground(),
                  c.marks ? std::optional(JournalProgress::Date(200s)) : std::nullopt)
            << rawValue(c.initiator);
    }

    progress.publish(change(1)).run();
    progress.publish(std::nullopt).run();
    const auto marked = progress.lastForeground();
    auto subscriber = progress.progress();
    ASSERT_EQ(subscriber.tryNext(), std::optional<Value>(Value()));
    clock->store(300);
    progress.publish(std::nullopt).run();
    EXPECT_EQ(progress.lastForeground(), marked) << "idle stays idle";
    EXPECT_EQ(subscriber.tryNext(), std::optional<Value>(Value())) << "but none is handed out";
}

// A gate in the middle of a move, its exclusive access held by the test.
struct MovingGate {
    MovingGate() {
        auto pause = gate->beginPause(LibraryGateSnapshot::Intent::move("/new"));
        pause.drained();
        exclusive.emplace(pause.enterExclusive());
    }
    std::optional<LibraryGateProgress> reported() const { return gate->snapshot().progress(); }

    std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    std::optional<LibraryExclusive> exclusive;
};

TEST_F(JournalProgressTest, ALibraryMoveReportsItsStepsToTheGateItHoldsExclusively) {
    MovingGate moving;
    auto subscriber = progress.progress();
    (void)subscriber.tryNext();

    LibraryExclusive::withCurrent(moving.exclusive, [&] {
        progress.publish(change(1, 1, ChangeInitiator::system, ChangeKind::libraryMove)).run();
        EXPECT_EQ(moving.reported(), std::nullopt) << "one step tells nothing";
        progress.publish(change(2, 5, ChangeInitiator::system, ChangeKind::move)).run();
        EXPECT_EQ(moving.reported(), std::nullopt) << "not a library move";
        progress.publish(change(2, 5, ChangeInitiator::system, ChangeKind::libraryMove)).run();
        EXPECT_EQ(moving.reported(), LibraryGateProgress(2, 5, "整理"));
    });
    progress.publish(change(4, 5, ChangeInitiator::system, ChangeKind::libraryMove)).run();
    EXPECT_EQ(moving.reported(), LibraryGateProgress(2, 5, "整理"))
        << "a task without the exclusive access reports nothing";

    moving.exclusive->rebinding();
    LibraryExclusive::withCurrent(moving.exclusive, [&] {
        progress.publish(change(5, 5, ChangeInitiator::system, ChangeKind::libraryMove)).run();
    });
    EXPECT_EQ(progress.current()->stepIndex, 5) << "a refused report is ignored";

    std::vector<std::int64_t> read;
    while (auto value = subscriber.tryNext())
        read.push_back(indexOf(*value));
    EXPECT_EQ(read, (std::vector<std::int64_t>{1, 2, 2, 4, 5}));
}

TEST_F(JournalProgressTest, NothingIsHandedOutBeforeTheDeliveryRuns) {
    auto subscriber = progress.progress();
    (void)subscriber.tryNext();
    {
        JournalProgress::Delivery first = progress.publish(change(1));
        JournalProgress::Delivery second = progress.publish(change(2));
        EXPECT_EQ(indexOf(progress.current()), 2) << "the state changes at once";
        EXPECT_EQ(subscriber.tryNext(), std::nullopt);
        first.run();
        // One run hands out everything queued, in order.
        EXPECT_EQ(indexOf(*subscriber.tryNext()), 1);
        EXPECT_EQ(indexOf(*subscriber.tryNext()), 2);
        JournalProgress::Delivery third = progress.publish(change(3));
        EXPECT_EQ(subscriber.tryNext(), std::nullopt);
    }
    EXPECT_EQ(indexOf(*subscriber.tryNext()), 3) << "a delivery runs when it goes";

    JournalProgress::Delivery assigned = progress.publish(change(4));
    assigned = progress.publish(change(5));
    EXPECT_EQ(indexOf(*subscriber.tryNext()), 4) << "an assigned-over delivery runs first";
}

TEST_F(JournalProgressTest, NoSubscriberCodeRunsUnderThePublishersLock) {
    std::mutex journal;
    std::vector<std::int64_t> seen;
    std::vector<bool> lockFree;
    bool finishedLockFree = false;
    auto subscriber = progress.progress(
        base::InlineExecutor::shared(),
        [&](Value value) {
            const bool free = journal.try_lock();
            if (free) journal.unlock();
            lockFree.push_back(free);
            seen.push_back(indexOf(value));
            // Publishing again from the callback, as the journal would: queued behind.
            if (indexOf(value) == 1) {
                JournalProgress::Delivery again;
                {
                    std::lock_guard guard(journal);
                    again = progress.publish(change(2));
                }
            }
        },
        [&] {
            const bool free = journal.try_lock();
            if (free) journal.unlock();
            finishedLockFree = free;
        });

    for (std::int64_t i : {1, 3}) {
        JournalProgress::Delivery delivery;
        std::lock_guard guard(journal);
        delivery = progress.publish(change(i));
    }
    {
        JournalProgress::Delivery delivery;
        std::lock_guard guard(journal);
        delivery = progress.finishAll();
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{-1, 1, 2, 3}));
    EXPECT_EQ(lockFree, std::vector<bool>(4, true));
    EXPECT_TRUE(finishedLockFree);
    EXPECT_EQ(progress.subscriberCount(), 0u);
}

TEST_F(JournalProgressTest, AStreamEndsOutsideThePublishersLock) {
    std::mutex journal;
    std::vector<base::StreamTermination> reasons;
    bool lockFree = false;
    std::size_t subscribersWhenCancelled = 99;
    auto finished = progress.progress([&](base::StreamTermination why) {
        reasons.push_back(why);
        lockFree = journal.try_lock();
        if (lockFree) journal.unlock();
        // Publishing again, as the journal does, takes the journal's lock.
        JournalProgress::Delivery again;
        std::lock_guard guard(journal);
        again = progress.publish(change(9));
    });
    auto second = progress.progress([&](base::StreamTermination why) { reasons.push_back(why); });
    {
        JournalProgress::Delivery delivery;
        std::lock_guard guard(journal);
        delivery = progress.finishAll();
        EXPECT_TRUE(reasons.empty()) << "nothing ends while the lock is held";
    }
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0], base::StreamTermination::finished);
    EXPECT_EQ(reasons[1], base::StreamTermination::finished);
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(indexOf(progress.current()), 9);

    auto dropped = progress.progress([&](base::StreamTermination why) {
        reasons.push_back(why);
        subscribersWhenCancelled = progress.subscriberCount();
    });
    dropped.cancel();
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[2], base::StreamTermination::cancelled);
    EXPECT_EQ(subscribersWhenCancelled, 0u) << "forgotten before its consumer is told";
}

TEST_F(JournalProgressTest, ASubscriberThatEndsItselfInItsCallbackIsForgotten) {
    std::mutex journal;
    JournalProgress::Subscription self;
    int calls = 0;
    self = progress.progress(base::InlineExecutor::shared(), [&](Value value) {
        ++calls;
        if (indexOf(value) == 1) self.cancel();
    });
    auto other = progress.progress();
    EXPECT_EQ(progress.subscriberCount(), 2u);
    {
        JournalProgress::Delivery delivery;
        std::lock_guard guard(journal);
        delivery = progress.publish(change(1));
    }
    EXPECT_EQ(progress.subscriberCount(), 1u);
    progress.publish(change(2)).run();
    EXPECT_EQ(calls, 2) << "none at subscription, then 1; nothing after its end";
}

TEST_F(JournalProgressTest, FinishingEndsEveryStreamAfterWhatItWasHanded) {
    auto first = progress.progress();
    auto second = progress.progress();
    progress.publish(change(1)).run();
    progress.finishAll().run();
    EXPECT_EQ(progress.subscriberCount(), 0u);
    EXPECT_EQ(indexOf(*first.next()), -1);
    EXPECT_EQ(indexOf(*first.next()), 1);
    EXPECT_EQ(first.next(), std::nullopt);
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(second.isFinished()) << "its values are still to be read";

    progress.publish(change(2)).run();
    auto later = progress.progress();
    EXPECT_EQ(progress.subscriberCount(), 1u);
    EXPECT_EQ(indexOf(*later.tryNext()), 2);
}

TEST_F(JournalProgressTest, ADroppedSubscriptionIsForgottenAndStreamsEndWithTheJournal) {
    std::optional<JournalProgress::Subscription> outliving;
    {
        JournalProgress journal([] { return JournalProgress::Date(); });
        {
            auto dropped = journal.progress();
            EXPECT_EQ(journal.subscriberCount(), 1u);
        }
        EXPECT_EQ(journal.subscriberCount(), 0u);
        outliving.emplace(journal.progress());
        journal.publish(change(7)).run();
    }
    EXPECT_EQ(indexOf(*outliving->next()), -1);
    EXPECT_EQ(indexOf(*outliving->next()), 7);
    EXPECT_EQ(outliving->next(), std::nullopt);
    outliving->cancel();
}

}  // namespace progresstest
}  // namespace
}  // namespace velto::core
