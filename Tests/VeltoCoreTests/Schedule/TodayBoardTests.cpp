#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "VeltoCoreTests/Schedule/TodayTestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Schedule/TodayBoard.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = TodayItem::State;
using scheduletest::local;
using todaytest::BubbleSpec;
using todaytest::record;
using todaytest::utc;

struct Expected {
    std::string id;
    base::Instant dueAt;
    State state;
    std::optional<base::Instant> lastRunAt = std::nullopt;
};

class TodayBoardTest : public ::testing::Test {
protected:
    fs::path library() const { return dir_ / "library"; }
    StoreLayout store() const { return StoreLayout{dir_ / "internal"}; }
    Bubble bubble(BubbleSpec spec) const {
        return todaytest::makeBubble(library(), std::move(spec));
    }
    LibraryTree tree(std::vector<Bubble> roots) const {
        return todaytest::makeTree(library(), std::move(roots));
    }
    std::vector<TodayItem> items(const LibraryTree& tree, base::Instant now,
                                 const base::Calendar& calendar) const {
        return TodayBoard::items(tree, now, calendar, store(), *velto::test::realFileSystem());
    }
    static void expectItems(const std::vector<TodayItem>& actual,
                            const std::vector<Expected>& expected, const std::string& label) {
        ASSERT_EQ(actual.size(), expected.size()) << label;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            EXPECT_EQ(actual[i].id().rawValue(), expected[i].id) << label << " #" << i;
            EXPECT_EQ(actual[i].dueAt(), expected[i].dueAt) << label << " " << expected[i].id;
            EXPECT_EQ(actual[i].state(), expected[i].state) << label << " " << expected[i].id;
            EXPECT_EQ(actual[i].lastRunAt(), expected[i].lastRunAt)
                << label << " " << expected[i].id;
            EXPECT_EQ(actual[i].id(), actual[i].bubble().id());
        }
    }

    const base::Calendar shanghai_ = base::Calendar::shanghai();
    test::TempDir dir_;
};

TEST_F(TodayBoardTest, EmptyAndUnscheduledTreesGiveNothing) {
    const auto now = local(shanghai_, 2026, 12, 17, 12, 0);
    const LibraryTree empty = tree({});
    EXPECT_TRUE(items(empty, now, shanghai_).empty());
    EXPECT_EQ(TodayBoard::nextFire(empty, now, shanghai_), std::nullopt);

    const LibraryTree unscheduled =
        tree({bubble({.id = "A"}), bubble({.id = "B", .trigger = "随便什么时候"}),
              bubble({.id = "C", .trigger = ""})});
    EXPECT_TRUE(items(unscheduled, now, shanghai_).empty());
    EXPECT_EQ(TodayBoard::nextFire(unscheduled, now, shanghai_), std::nullopt);
}

TEST_F(TodayBoardTest, ListsWhatFallsDueTodayInOrder) {
    // Thursday 17 December 2026, noon in China.
    const auto now = local(shanghai_, 2026, 12, 17, 12, 0);
    auto at = [&](int hour, int minute) { return local(shanghai_, 2026, 12, 17, hour, minute); };
    const LibraryTree library = tree({
        bubble({.id = "a-midnight", .trigger = "每天 0:00"}),
        bubble({.id = "b-late", .trigger = "每天 23:59"}),
        bubble({.id = "c-noon", .trigger = "每天 12:00"}),
        bubble({.id = "d-thursday", .trigger = "每周四 8:00"}),
        bubble({.id = "e-friday", .trigger = "每周五 8:00"}),
        bubble({.id = "f-workday", .trigger = "每个工作日 9:00"}),
        bubble({.id = "g-monthly", .trigger = "每月17号 9:00"}),
        bubble({.id = "h-yearly", .trigger = "每年12月17日 9:00"}),
        bubble({.id = "i-other-month", .trigger = "每月18号 9:00"}),
        bubble({.id = "j-garbage", .trigger = "随便什么时候"}),
        bubble({.id = "k-none"}),
        bubble({.id = "l-hidden", .trigger = "每天 10:00", .hidden = true}),
        bubble({.id = "m", .children = {bubble({.id = "m/child", .trigger = "每天 10:00"})}}),
    });
    expectItems(items(library, now, shanghai_),
                {
                    {"a-midnight", at(0, 0), State::overdue},
                    {"d-thursday", at(8, 0), State::overdue},
                    {"f-workday", at(9, 0), State::overdue},
                    {"g-monthly", at(9, 0), State::overdue},
                    {"h-yearly", at(9, 0), State::overdue},
                    {"l-hidden", at(10, 0), State::overdue},
                    {"m/child", at(10, 0), State::overdue},
                    {"c-noon", at(12, 0), State::pending},
                    {"b-late", at(23, 59), State::pending},
                },
                "Thursday noon");
}

TEST_F(TodayBoardTest, SameMinuteIsOrderedByIdText) {
    const auto now = local(shanghai_, 2026, 12, 17, 7, 0);
    const LibraryTree library = tree({
        bubble({.id = "B", .trigger = "每天 9:00"}),
        bubble({.id = "A", .children = {bubble({.id = "A/x", .trigger = "每天 9:00"})}}),
        bubble({.id = "Z", .trigger = "每天 8:00"}),
        bubble({.id = "a", .trigger = "每天 9:00"}),
    });
    const auto at = [&](int hour) { return local(shanghai_, 2026, 12, 17, hour, 0); };
    expectItems(items(library, now, shanghai_),
                {
                    {"Z", at(8), State::pending},
                    {"A/x", at(9), State::pending},
                    {"B", at(9), State::pending},
                    {"a", at(9), State::pending},
                },
                "order");
}

TEST_F(TodayBoardTest, TheDayIsTheCalendarsLocalDay) {
    const LibraryTree library = tree({
        bubble({.id = "first", .trigger = "每天 0:00"}),
        bubble({.id = "last", .trigger = "每天 23:59"}),
        bubble({.id = "thursday", .trigger = "每周四 8:00"}),
    });
    struct Case {
        const char* name;
        base::Instant now;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        // China's Thursday starts at 16:00 UTC on Wednesday.
        {"first instant of Thursday",
         utc("2026-12-16T16:00:00Z"),
         {{"first", utc("2026-12-16T16:00:00Z"), State::pending},
          {"thursday", utc("2026-12-17T00:00:00Z"), State::pending},
          {"last", utc("2026-12-17T15:59:00Z"), State::pending}}},
        {"half past midnight on Thursday",
         utc("2026-12-16T16:30:00Z"),
         {{"first", utc("2026-12-16T16:00:00Z"), State::overdue},
          {"thursday", utc("2026-12-17T00:00:00Z"), State::pending},
          {"last", utc("2026-12-17T15:59:00Z"), State::pending}}},
        {"last instant of Thursday",
         utc("2026-12-17T15:59:59.999Z"),
         {{"first", utc("2026-12-16T16:00:00Z"), State::overdue},
          {"thursday", utc("2026-12-17T00:00:00Z"), State::overdue},
          {"last", utc("2026-12-17T15:59:00Z"), State::overdue}}},
        {"last instant of Wednesday",
         utc("2026-12-16T15:59:59.999Z"),
         {{"first", utc("2026-12-15T16:00:00Z"), State::overdue},
          {"last", utc("2026-12-16T15:59:00Z"), State::overdue}}},
        {"first instant of Friday",
         utc("2026-12-17T16:00:00Z"),
         {{"first", utc("2026-12-17T16:00:00Z"), State::pending},
          {"last", utc("2026-12-18T15:59:00Z"), State::pending}}},
    };
    for (const auto& c : cases)
        expectItems(items(library, c.now, shanghai_), c.expected, c.name);

    // The same instant is still Wednesday in UTC, where nothing is due on a Thursday.
    const auto utcItems = items(library, utc("2026-12-16T16:30:00Z"), base::Calendar::utc());
    expectItems(utcItems,
                {{"first", utc("2026-12-16T00:00:00Z"), State::overdue},
                 {"last", utc("2026-12-16T23:59:00Z"), State::pending}},
                "UTC calendar");
}

TEST_F(TodayBoardTest, DaysWithoutTheWantedDateOrTimeGiveNoItem) {
    struct Case {
        const char* name;
        base::Calendar calendar;
        const char* trigger;
        base::Instant now;
        std::optional<base::Instant> due;
    };
    const auto newYork = base::Calendar("America/New_York");
    const std::vector<Case> cases = {
        {"31st in a 30-day month", shanghai_, "每月31日", local(shanghai_, 2026, 11, 30, 10, 0),
         std::nullopt},
        {"30th in a 30-day month", shanghai_, "每月30日 9:00",
         local(shanghai_, 2026, 11, 30, 10, 0), local(shanghai_, 2026, 11, 30, 9, 0)},
        {"29 February in a common year", shanghai_, "每年2月29日",
         local(shanghai_, 2027, 2, 28, 10, 0), std::nullopt},
        {"weekday on a Saturday", shanghai_, "每个工作日 9:00",
         local(shanghai_, 2026, 12, 19, 10, 0), std::nullopt},
        {"time skipped by the clock change", newYork, "每天 2:30",
         local(newYork, 2026, 3, 8, 12, 0), std::nullopt},
        {"time after the clock change", newYork, "每天 3:00", local(newYork, 2026, 3, 8, 12, 0),
         utc("2026-03-08T07:00:00Z")},
        {"late time on a 25-hour day", newYork, "每天 23:30", local(newYork, 2026, 11, 1, 12, 0),
         utc("2026-11-02T04:30:00Z")},
        {"repeated time fires at its first occurrence", newYork, "每天 1:30",
         local(newYork, 2026, 11, 1, 12, 0), utc("2026-11-01T05:30:00Z")},
    };
    for (const auto& c : cases) {
        const LibraryTree library = tree({bubble({.id = "A", .trigger = c.trigger})});
        const auto found = items(library, c.now, c.calendar);
        if (!c.due) {
            EXPECT_TRUE(found.empty()) << c.name;
        } else {
            ASSERT_EQ(found.size(), 1u) << c.name;
            EXPECT_EQ(found[0].dueAt(), *c.due) << c.name;
        }
    }
}

TEST_F(TodayBoardTest, StatesComeFromTheConversationRecords) {
    const auto now = local(shanghai_, 2026, 12, 17, 12, 0);
    const auto due = local(shanghai_, 2026, 12, 17, 9, 0);
    const auto uuid = [](int n) {
        return *base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n));
    };
    const auto iso = [](base::Instant instant) {
        return base::Iso8601::format(
            std::chrono::time_point_cast<std::chrono::microseconds>(instant));
    };
    // done after the due time; done yesterday; done earlier today; only failed; no records.
    test::writeFile(store().history(uuid(1)) / "a.json", record("done", iso(due + 5min)));
    test::writeFile(store().history(uuid(1)) / "b.json", record("failed", iso(due + 2h)));
    test::writeFile(store().history(uuid(2)) / "a.json", record("done", iso(due - 1min - 24h)));
    test::writeFile(store().history(uuid(3)) / "a.json", record("done", iso(due - 1s)));
    test::writeFile(store().history(uuid(4)) / "a.json", record("failed", iso(due + 1h)));
    test::writeFile(store().history(uuid(5)) / "a.json", record("done", iso(due)));
    const LibraryTree library = tree({
        bubble({.id = "1-done", .trigger = "每天 9:00", .uuid = uuid(1)}),
        bubble({.id = "2-yesterday", .trigger = "每天 9:00", .uuid = uuid(2)}),
        bubble({.id = "3-early", .trigger = "每天 9:00", .uuid = uuid(3)}),
        bubble({.id = "4-failed", .trigger = "每天 9:00", .uuid = uuid(4)}),
        bubble({.id = "5-exactly", .trigger = "每天 9:00", .uuid = uuid(5)}),
        bubble({.id = "6-nothing", .trigger = "每天 9:00", .uuid = uuid(6)}),
        bubble({.id = "7-later", .trigger = "每天 15:00", .uuid = uuid(3)}),
    });
    expectItems(items(library, now, shanghai_),
                {
                    {"1-done", due, State::done, due + 5min},
                    {"2-yesterday", due, State::overdue, due - 1min - 24h},
                    {"3-early", due, State::overdue, due - 1s},
                    {"4-failed", due, State::overdue},
                    {"5-exactly", due, State::done, due},
                    {"6-nothing", due, State::overdue},
                    {"7-later", local(shanghai_, 2026, 12, 17, 15, 0), State::pending, due - 1s},
                },
                "records");
}

TEST_F(TodayBoardTest, NextFireIsTheEarliestOverTheWholeTree) {
    const auto uuid = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    // Done today already: still contributes its next time.
    test::writeFile(store().history(uuid) / "a.json", record("done", "2026-12-17T04:30:00Z"));
    const LibraryTree library = tree({
        bubble({.id = "late", .trigger = "每天 23:59"}),
        bubble({.id = "friday", .trigger = "每周五 8:00"}),
        bubble({.id = "parent",
                .children = {bubble({.id = "parent/midnight", .trigger = "每天 0:00"})}}),
        bubble({.id = "noon", .trigger = "每天 12:00", .uuid = uuid}),
        bubble({.id = "garbage", .trigger = "随便什么时候"}),
    });
    auto at = [&](int day, int hour, int minute) {
        return local(shanghai_, 2026, 12, day, hour, minute);
    };
    struct Case {
        base::Instant after;
        std::optional<base::Instant> next;
    };
    const std::vector<Case> cases = {
        {at(17, 11, 0), at(17, 12, 0)},
        {at(17, 12, 0), at(17, 23, 59)},  // asked at a fire time: strictly after
        {at(17, 23, 59), at(18, 0, 0)},   // the child in the tree
        {at(17, 23, 58) + 59999ms, at(17, 23, 59)},
        {at(18, 0, 0), at(18, 8, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TodayBoard::nextFire(library, c.after, shanghai_), c.next);
    }
}

TEST_F(TodayBoardTest, InstantsBeyondTheCalendarGiveNothing) {
    const LibraryTree library = tree({bubble({.id = "A", .trigger = "每天 9:00"})});
    const base::Instant farAway{
        std::chrono::milliseconds{std::numeric_limits<long long>::max() / 4}};
    EXPECT_TRUE(items(library, farAway, shanghai_).empty());
    EXPECT_EQ(TodayBoard::nextFire(library, farAway, shanghai_), std::nullopt);
}

}  // namespace
}  // namespace velto::core
