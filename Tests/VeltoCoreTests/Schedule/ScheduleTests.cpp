#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Schedule/ScheduleTestSupport.hpp"
#include "VeltoCore/Schedule/Schedule.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using base::Calendar;
using base::Instant;
using Rule = Schedule::Rule;
using scheduletest::local;

struct Wall {
    int year, month, day, hour, minute, second = 0;
};

Instant at(const Calendar& calendar, const Wall& w) {
    return local(calendar, w.year, w.month, w.day, w.hour, w.minute, w.second);
}

std::string show(const Calendar& calendar, std::optional<Instant> instant) {
    if (!instant) return "none";
    const auto c = calendar.components(*instant);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d wd%d", c.year, c.month,
                  c.day, c.hour, c.minute, c.second, c.millisecond, c.weekday);
    return text;
}

TEST(Schedule, ValidityTable) {
    struct Case {
        Schedule schedule;
        bool valid;
    };
    const Case cases[] = {
        {{Rule::daily(), 0, 0}, true},
        {{Rule::daily(), 23, 59}, true},
        {{Rule::weekdays(), 9, 0}, true},
        {{Rule::weekly({1}), 9, 0}, true},
        {{Rule::weekly({7}), 9, 0}, true},
        {{Rule::weekly({1, 2, 3, 4, 5, 6, 7}), 9, 0}, true},
        {{Rule::monthly(1), 9, 0}, true},
        {{Rule::monthly(31), 9, 0}, true},
        {{Rule::yearly(2, 29), 9, 0}, true},
        {{Rule::yearly(1, 31), 9, 0}, true},
        {{Rule::yearly(12, 31), 9, 0}, true},
        {{Rule::weekly({}), 9, 0}, false},
        {{Rule::weekly({0}), 9, 0}, false},
        {{Rule::weekly({8}), 9, 0}, false},
        {{Rule::weekly({1, 8}), 9, 0}, false},
        {{Rule::weekly({-1}), 9, 0}, false},
        {{Rule::monthly(0), 9, 0}, false},
        {{Rule::monthly(32), 9, 0}, false},
        {{Rule::yearly(2, 30), 9, 0}, false},
        {{Rule::yearly(4, 31), 9, 0}, false},
        {{Rule::yearly(6, 31), 9, 0}, false},
        {{Rule::yearly(9, 31), 9, 0}, false},
        {{Rule::yearly(11, 31), 9, 0}, false},
        {{Rule::yearly(13, 1), 9, 0}, false},
        {{Rule::yearly(0, 1), 9, 0}, false},
        {{Rule::yearly(1, 0), 9, 0}, false},
        {{Rule::daily(), 24, 0}, false},
        {{Rule::daily(), -1, 0}, false},
        {{Rule::weekdays(), 9, 60}, false},
        {{Rule::monthly(1), 9, -1}, false},
        {{Rule::yearly(1, 1), INT64_MAX, 0}, false},
    };
    const Calendar calendar("Asia/Shanghai");
    const Instant start = local(calendar, 2025, 1, 1, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule.displayText());
        EXPECT_EQ(c.schedule.isValid(), c.valid);
        if (!c.valid) {
            EXPECT_FALSE(c.schedule.nextFire(start, calendar).has_value());
            EXPECT_TRUE(c.schedule.nextFires(start, 5, calendar).empty());
        } else {
            EXPECT_TRUE(c.schedule.nextFire(start, calendar).has_value());
        }
    }
}

TEST(Schedule, NextFireTable) {
    // 2025-01-01 is a Wednesday.
    struct Case {
        const char* label;
        Schedule schedule;
        Wall after;
        Wall expected;
    };
    const Case cases[] = {
        {"daily before", {Rule::daily(), 9, 0}, {2025, 1, 1, 8, 59, 30}, {2025, 1, 1, 9, 0}},
        {"daily at", {Rule::daily(), 9, 0}, {2025, 1, 1, 9, 0, 0}, {2025, 1, 2, 9, 0}},
        {"daily after", {Rule::daily(), 9, 0}, {2025, 1, 1, 9, 0, 30}, {2025, 1, 2, 9, 0}},
        {"daily month end", {Rule::daily(), 0, 0}, {2025, 1, 31, 23, 59}, {2025, 2, 1, 0, 0}},
        {"daily year end",
         {Rule::daily(), 23, 59},
         {2025, 12, 31, 23, 59, 1},
         {2026, 1, 1, 23, 59}},
        {"daily leap day", {Rule::daily(), 7, 15}, {2024, 2, 28, 8, 0}, {2024, 2, 29, 7, 15}},
        {"weekly Wed->Fri",
         {Rule::weekly({1, 3, 5}), 9, 0},
         {2025, 1, 1, 10, 0},
         {2025, 1, 3, 9, 0}},
        {"weekly Fri->Mon",
         {Rule::weekly({1, 3, 5}), 9, 0},
         {2025, 1, 3, 10, 0},
         {2025, 1, 6, 9, 0}},
        {"weekly same day",
         {Rule::weekly({1, 3, 5}), 9, 0},
         {2025, 1, 1, 8, 0},
         {2025, 1, 1, 9, 0}},
        {"weekly Sunday", {Rule::weekly({7}), 9, 0}, {2025, 1, 1, 10, 0}, {2025, 1, 5, 9, 0}},
        {"weekly Sunday from Sunday",
         {Rule::weekly({7}), 9, 0},
         {2025, 1, 5, 9, 0},
         {2025, 1, 12, 9, 0}},
        {"weekly Monday", {Rule::weekly({1}), 9, 0}, {2025, 1, 5, 23, 0}, {2025, 1, 6, 9, 0}},
        {"weekly Saturday", {Rule::weekly({6}), 9, 0}, {2025, 1, 1, 10, 0}, {2025, 1, 4, 9, 0}},
        {"weekly Sat+Sun", {Rule::weekly({6, 7}), 10, 0}, {2025, 1, 4, 10, 0}, {2025, 1, 5, 10, 0}},
        {"weekly across month",
         {Rule::weekly({2}), 9, 0},
         {2025, 1, 29, 10, 0},
         {2025, 2, 4, 9, 0}},
        {"weekdays Fri->Mon", {Rule::weekdays(), 9, 0}, {2025, 1, 3, 10, 0}, {2025, 1, 6, 9, 0}},
        {"weekdays Sat->Mon", {Rule::weekdays(), 9, 0}, {2025, 1, 4, 8, 0}, {2025, 1, 6, 9, 0}},
        {"weekdays Sun->Mon", {Rule::weekdays(), 9, 0}, {2025, 1, 5, 12, 0}, {2025, 1, 6, 9, 0}},
        {"weekdays Mon same day", {Rule::weekdays(), 9, 0}, {2025, 1, 6, 8, 0}, {2025, 1, 6, 9, 0}},
        {"weekdays Thu->Fri", {Rule::weekdays(), 9, 0}, {2025, 1, 2, 9, 0}, {2025, 1, 3, 9, 0}},
        {"monthly 31 skips Feb",
         {Rule::monthly(31), 9, 0},
         {2025, 1, 31, 10, 0},
         {2025, 3, 31, 9, 0}},
        {"monthly 31 skips Apr",
         {Rule::monthly(31), 9, 0},
         {2025, 3, 31, 10, 0},
         {2025, 5, 31, 9, 0}},
        {"monthly 30 skips Feb",
         {Rule::monthly(30), 9, 0},
         {2025, 1, 30, 10, 0},
         {2025, 3, 30, 9, 0}},
        {"monthly 29 leap Feb",
         {Rule::monthly(29), 9, 0},
         {2024, 1, 29, 10, 0},
         {2024, 2, 29, 9, 0}},
        {"monthly 29 common Feb",
         {Rule::monthly(29), 9, 0},
         {2025, 1, 29, 10, 0},
         {2025, 3, 29, 9, 0}},
        {"monthly 1 year end", {Rule::monthly(1), 9, 0}, {2025, 12, 31, 23, 0}, {2026, 1, 1, 9, 0}},
        {"monthly same day",
         {Rule::monthly(15), 18, 30},
         {2025, 6, 15, 18, 29, 59},
         {2025, 6, 15, 18, 30}},
        {"yearly 2/29 common year",
         {Rule::yearly(2, 29), 9, 0},
         {2025, 3, 1, 0, 0},
         {2028, 2, 29, 9, 0}},
        {"yearly 2/29 at fire",
         {Rule::yearly(2, 29), 9, 0},
         {2024, 2, 29, 9, 0},
         {2028, 2, 29, 9, 0}},
        {"yearly 2/29 before",
         {Rule::yearly(2, 29), 9, 0},
         {2023, 6, 1, 0, 0},
         {2024, 2, 29, 9, 0}},
        {"yearly 2/29 skips 2100",
         {Rule::yearly(2, 29), 9, 0},
         {2096, 2, 29, 10, 0},
         {2104, 2, 29, 9, 0}},
        {"yearly Christmas",
         {Rule::yearly(12, 25), 0, 0},
         {2025, 12, 25, 0, 0},
         {2026, 12, 25, 0, 0}},
        {"yearly later this year",
         {Rule::yearly(3, 8), 9, 0},
         {2025, 1, 1, 0, 0},
         {2025, 3, 8, 9, 0}},
    };
    const Calendar calendar("Asia/Shanghai");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto fire = c.schedule.nextFire(at(calendar, c.after), calendar);
        EXPECT_EQ(show(calendar, fire), show(calendar, at(calendar, c.expected)));
    }
}

TEST(Schedule, NextFireIgnoresFractionsAndIsStrictlyLater) {
    const Calendar calendar("Asia/Shanghai");
    const Schedule daily(Rule::daily(), 9, 0);
    const Instant nine = local(calendar, 2025, 1, 1, 9, 0);
    EXPECT_EQ(daily.nextFire(nine - 1ms, calendar), nine);
    EXPECT_EQ(daily.nextFire(nine, calendar), local(calendar, 2025, 1, 2, 9, 0));
    EXPECT_EQ(daily.nextFire(nine + 1ms, calendar), local(calendar, 2025, 1, 2, 9, 0));
}

TEST(Schedule, FireTimesFollowTheCalendarsZone) {
    // 09:00 in Shanghai is 01:00 UTC; the same schedule in UTC fires eight hours later.
    const Schedule daily(Rule::daily(), 9, 0);
    const Instant after = local(Calendar::utc(), 2025, 1, 1, 0, 0);
    EXPECT_EQ(daily.nextFire(after, Calendar("Asia/Shanghai")),
              local(Calendar::utc(), 2025, 1, 1, 1, 0));
    EXPECT_EQ(daily.nextFire(after, Calendar::utc()), local(Calendar::utc(), 2025, 1, 1, 9, 0));
}

TEST(Schedule, ClockChanges) {
    const Calendar newYork("America/New_York");
    const Calendar utc = Calendar::utc();
    // 2025-03-09: 02:00 EST jumps to 03:00 EDT, so 02:30 does not exist that day.
    const Schedule skipped(Rule::daily(), 2, 30);
    EXPECT_EQ(skipped.nextFire(local(newYork, 2025, 3, 8, 12, 0), newYork),
              local(utc, 2025, 3, 10, 6, 30));
    // 2025-11-02: 02:00 EDT falls back to 01:00 EST, so 01:30 happens twice; it fires once,
    // at the first (EDT, 05:30 UTC), and next on the following day.
    const Schedule repeated(Rule::daily(), 1, 30);
    const auto first = repeated.nextFire(local(newYork, 2025, 11, 1, 12, 0), newYork);
    EXPECT_EQ(first, local(utc, 2025, 11, 2, 5, 30));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(repeated.nextFire(*first, newYork), local(utc, 2025, 11, 3, 6, 30));
    const auto three = repeated.nextFires(local(newYork, 2025, 11, 1, 12, 0), 3, newYork);
    EXPECT_EQ(three,
              (std::vector<Instant>{local(utc, 2025, 11, 2, 5, 30), local(utc, 2025, 11, 3, 6, 30),
                                    local(utc, 2025, 11, 4, 6, 30)}));
}

TEST(Schedule, NextFires) {
    const Calendar calendar("Asia/Shanghai");
    const Instant start = local(calendar, 2025, 1, 1, 0, 0);
    const Schedule daily(Rule::daily(), 9, 0);
    EXPECT_TRUE(daily.nextFires(start, 0, calendar).empty());
    EXPECT_TRUE(daily.nextFires(start, -3, calendar).empty());
    const auto three = daily.nextFires(start, 3, calendar);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], local(calendar, 2025, 1, 1, 9, 0));
    EXPECT_EQ(three[1] - three[0], std::chrono::hours(24));
    EXPECT_EQ(three[2] - three[1], std::chrono::hours(24));

    const auto months = Schedule(Rule::monthly(31), 9, 0).nextFires(start, 4, calendar);
    EXPECT_EQ(months, (std::vector<Instant>{
                          local(calendar, 2025, 1, 31, 9, 0), local(calendar, 2025, 3, 31, 9, 0),
                          local(calendar, 2025, 5, 31, 9, 0), local(calendar, 2025, 7, 31, 9, 0)}));
    const auto weekly = Schedule(Rule::weekly({5, 1}), 8, 0).nextFires(start, 4, calendar);
    EXPECT_EQ(weekly, (std::vector<Instant>{
                          local(calendar, 2025, 1, 3, 8, 0), local(calendar, 2025, 1, 6, 8, 0),
                          local(calendar, 2025, 1, 10, 8, 0), local(calendar, 2025, 1, 13, 8, 0)}));
    EXPECT_TRUE(Schedule(Rule::monthly(32), 9, 0).nextFires(start, 3, calendar).empty());
}

TEST(Schedule, DisplayText) {
    struct Case {
        Schedule schedule;
        std::string expected;
    };
    const Case cases[] = {
        {{Rule::daily(), 9, 5}, "每天 09:05"},
        {{Rule::weekdays(), 9, 5}, "每个工作日 09:05"},
        {{Rule::weekdays(), 7, 0}, "每个工作日 07:00"},
        {{Rule::weekly({5, 1, 3}), 9, 5}, "每周一、三、五 09:05"},
        {{Rule::weekly({6, 7}), 10, 0}, "每周六、日 10:00"},
        {{Rule::weekly({7, 2, 4}), 23, 59}, "每周二、四、日 23:59"},
        {{Rule::monthly(15), 9, 5}, "每月 15 日 09:05"},
        {{Rule::monthly(1), 18, 30}, "每月 1 日 18:30"},
        {{Rule::yearly(3, 8), 9, 5}, "每年 3 月 8 日 09:05"},
        {{Rule::yearly(12, 25), 0, 0}, "每年 12 月 25 日 00:00"},
        // Invalid schedules still get a text by the same rules.
        {{Rule::weekly({}), 9, 5}, "每周 09:05"},
        {{Rule::weekly({0, 1, 8}), 9, 5}, "每周一 09:05"},
        {{Rule::monthly(32), 9, 5}, "每月 32 日 09:05"},
        {{Rule::yearly(13, 1), 24, 60}, "每年 13 月 1 日 24:60"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.schedule.displayText(), c.expected);
    }
}

TEST(Schedule, EqualityAndHash) {
    const std::hash<Schedule> hash;
    const Schedule a(Rule::weekly({1, 3, 5}), 9, 0);
    const Schedule b(Rule::weekly({5, 3, 1, 3}), 9, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b));
    EXPECT_EQ(std::hash<Rule>()(a.rule), std::hash<Rule>()(b.rule));

    const Schedule others[] = {
        {Rule::weekly({1, 3}), 9, 0},
        {Rule::weekly({1, 3, 5}), 9, 1},
        {Rule::weekly({1, 3, 5}), 10, 0},
        {Rule::weekdays(), 9, 0},
        {Rule::daily(), 9, 0},
        {Rule::monthly(1), 9, 0},
        {Rule::yearly(1, 1), 9, 0},
    };
    for (const Schedule& other : others) {
        EXPECT_NE(a, other) << other.displayText();
    }
    EXPECT_NE(Schedule(Rule::monthly(1), 9, 0), Schedule(Rule::yearly(1, 1), 9, 0));
    EXPECT_NE(Schedule(Rule::monthly(3), 9, 0), Schedule(Rule::monthly(4), 9, 0));
    EXPECT_NE(Schedule(Rule::daily(), 9, 0), Schedule(Rule::weekdays(), 9, 0));

    Schedule mutated = a;
    mutated.hour = 10;
    mutated.rule = Rule::daily();
    EXPECT_EQ(mutated, Schedule(Rule::daily(), 10, 0));
}

}  // namespace
}  // namespace velto::core
