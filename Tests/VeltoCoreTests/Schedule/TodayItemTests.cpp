#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Schedule/TodayTestSupport.hpp"
#include "VeltoCore/Schedule/TodayItem.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using State = TodayItem::State;
using todaytest::utc;

const base::Instant kDue = utc("2026-12-17T01:00:00Z");

struct StateCase {
    const char* name;
    std::optional<base::Instant> lastRunAt;
    base::Instant now;
    State expected;
};

TEST(TodayItem, StateFollowsLastRunDueAndNow) {
    const std::vector<StateCase> cases = {
        {"completion at exactly the due instant", kDue, kDue + 1h, State::done},
        {"completion after due, now before due", kDue + 1min, kDue - 1min, State::done},
        {"completion one second early, not yet due", kDue - 1s, kDue - 1min, State::pending},
        {"completion one second early, past due", kDue - 1s, kDue + 1min, State::overdue},
        {"completion one millisecond early, past due", kDue - 1ms, kDue + 1s, State::overdue},
        {"no completion, now equal to due", std::nullopt, kDue, State::pending},
        {"no completion, one second past due", std::nullopt, kDue + 1s, State::overdue},
        {"no completion, one millisecond past due", std::nullopt, kDue + 1ms, State::overdue},
        {"completion yesterday, however recent", kDue - 23h, kDue + 1s, State::overdue},
        {"completion yesterday, before due", kDue - 1min, kDue - 30s, State::pending},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TodayItem::stateFor(c.lastRunAt, kDue, c.now), c.expected) << c.name;
    }
}

TEST(TodayItem, IdIsTheBubblesAndEqualityCoversEveryField) {
    test::TempDir dir;
    const Bubble bubble = todaytest::makeBubble(dir.path(), {.id = "A/x", .trigger = "每天 9:00"});
    const Schedule daily(Schedule::Rule::daily(), 9, 0);
    const TodayItem pending(bubble, daily, kDue, std::nullopt, State::pending);
    const TodayItem overdue(bubble, daily, kDue, std::nullopt, State::overdue);

    EXPECT_EQ(pending.id(), bubble.id());
    EXPECT_EQ(pending.id(), overdue.id());
    EXPECT_NE(pending, overdue);

    const TodayItem same(bubble, daily, kDue, std::nullopt, State::pending);
    EXPECT_EQ(pending, same);
    EXPECT_EQ(pending.hash(), same.hash());

    const std::vector<TodayItem> others = {
        overdue,
        TodayItem(bubble, daily, kDue + 1ms, std::nullopt, State::pending),
        TodayItem(bubble, daily, kDue, kDue - 1h, State::pending),
        TodayItem(bubble, Schedule(Schedule::Rule::daily(), 9, 1), kDue, std::nullopt,
                  State::pending),
        TodayItem(todaytest::makeBubble(dir.path(), {.id = "A/y", .trigger = "每天 9:00"}), daily,
                  kDue, std::nullopt, State::pending),
    };
    for (const auto& other : others) {
        EXPECT_NE(pending, other);
        EXPECT_NE(pending.hash(), other.hash());
    }
    // A last run present and one absent differ even at the epoch.
    EXPECT_NE(TodayItem(bubble, daily, kDue, base::Instant{}, State::pending), pending);
}

TEST(TodayItem, DueOrderIsByTimeThenByIdCodePoints) {
    test::TempDir dir;
    auto item = [&](const std::string& id, base::Instant due) {
        return TodayItem(todaytest::makeBubble(dir.path(), {.id = id}),
                         Schedule(Schedule::Rule::daily(), 9, 0), due, std::nullopt,
                         State::pending);
    };
    struct Case {
        std::string first;
        base::Instant firstDue;
        std::string second;
        base::Instant secondDue;
    };
    const std::vector<Case> cases = {
        {"A/x", kDue, "B", kDue},       // the id text, not the depth
        {"Z", kDue - 1h, "A", kDue},    // time first, whatever the ids
        {"B", kDue, "a", kDue},         // code points, not a case-insensitive order
        {"10", kDue, "9", kDue},        // not numeric
        {"Z", kDue, "\xC3\xA9", kDue},  // é after every ASCII letter
    };
    for (const auto& c : cases) {
        const auto a = item(c.first, c.firstDue);
        const auto b = item(c.second, c.secondDue);
        EXPECT_TRUE(TodayItem::dueOrder(a, b)) << c.first << " before " << c.second;
        EXPECT_FALSE(TodayItem::dueOrder(b, a)) << c.first << " before " << c.second;
    }
    // The decomposed spelling "e" + U+0301 compares as the composed U+00E9: after "f".
    EXPECT_TRUE(TodayItem::dueOrder(item("f", kDue), item("e\xCC\x81", kDue)));
    EXPECT_FALSE(TodayItem::dueOrder(item("e\xCC\x81", kDue), item("f", kDue)));
}

}  // namespace
}  // namespace velto::core
