#include "VeltoBase/Time/Calendar.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velto::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A UTC instant from calendar fields, independent of the code under test.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return Instant(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

std::string show(const std::optional<Instant>& instant) {
    if (!instant) return "none";
    const auto days = floor<std::chrono::days>(*instant);
    const year_month_day date(days);
    const hh_mm_ss time(*instant - days);
    char buffer[64];
    // The fields are bounded (hours below 24 and so on); GCC 12 at -Os cannot see it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()),
                  static_cast<long>(time.subseconds().count()));
#pragma GCC diagnostic pop
    return buffer;
}

TEST(Calendar, KnowsZonesAndRejectsUnknownOnes) {
    EXPECT_EQ(Calendar::shanghai().zoneId(), "Asia/Shanghai");
    EXPECT_EQ(Calendar::shanghai().utcOffset(utc(2025, 7, 1)), 8h);
    EXPECT_EQ(Calendar("America/New_York").utcOffset(utc(2025, 1, 1)), -5h);
    EXPECT_EQ(Calendar("America/New_York").utcOffset(utc(2025, 7, 1)), -4h);
    EXPECT_THROW(Calendar("Mars/Olympus_Mons"), CalendarError);
    EXPECT_THROW(Calendar(""), CalendarError);
    EXPECT_FALSE(Calendar::local().zoneId().empty());
    EXPECT_EQ(Calendar::utc().utcOffset(utc(2025, 7, 1)), 0s);
}

TEST(Calendar, GivesLocalComponentsWithMondayAsOne) {
    const Calendar shanghai = Calendar::shanghai();
    struct Case {
        Instant instant;
        LocalDateTime local;
    };
    const std::vector<Case> cases = {
        {utc(2025, 3, 1), {2025, 3, 1, 8, 0, 0, 0, 6}},                           // Saturday
        {utc(2025, 3, 2, 16), {2025, 3, 3, 0, 0, 0, 0, 1}},                       // Monday midnight
        {utc(2025, 3, 2, 15, 59, 59) + 999ms, {2025, 3, 2, 23, 59, 59, 999, 7}},  // Sunday
        {utc(1969, 12, 31, 23, 59, 59), {1970, 1, 1, 7, 59, 59, 0, 4}},  // before the epoch
        {utc(2024, 2, 28, 16, 30), {2024, 2, 29, 0, 30, 0, 0, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shanghai.components(c.instant), c.local) << show(c.instant);
        LocalDateTime input = c.local;
        input.weekday = 0;  // ignored as input
        EXPECT_EQ(shanghai.instant(input), c.instant) << show(c.instant);
    }
}

TEST(Calendar, RefusesLocalTimesThatDoNotExist) {
    const Calendar newYork("America/New_York");
    EXPECT_FALSE(newYork.instant({2025, 2, 29, 9, 0}));
    EXPECT_FALSE(newYork.instant({2025, 13, 1, 9, 0}));
    EXPECT_FALSE(newYork.instant({2025, 4, 31, 9, 0}));
    EXPECT_FALSE(newYork.instant({2025, 4, 1, 24, 0}));
    EXPECT_FALSE(newYork.instant({2025, 4, 1, 9, 60}));
    EXPECT_FALSE(newYork.instant({2025, 4, 1, 9, 0, 0, 1000}));
    // Spring forward: 02:00 to 02:59:59 do not exist on 9 March 2025.
    EXPECT_FALSE(newYork.instant({2025, 3, 9, 2, 30}));
    EXPECT_FALSE(newYork.instant({2025, 3, 9, 2, 0}));
    EXPECT_EQ(newYork.instant({2025, 3, 9, 1, 59, 59}), utc(2025, 3, 9, 6, 59, 59));
    EXPECT_EQ(newYork.instant({2025, 3, 9, 3, 0}), utc(2025, 3, 9, 7));
    // Fall back: 01:30 happens twice on 2 November 2025; the first is in daylight time.
    EXPECT_EQ(newYork.instant({2025, 11, 2, 1, 30}), utc(2025, 11, 2, 5, 30));
    EXPECT_EQ(newYork.instant({2024, 2, 29, 12, 0}), utc(2024, 2, 29, 17));
}

struct NextDateCase {
    const char* name;
    Instant after;
    DateComponents matching;
    std::optional<Instant> expected;
};

void expectNextDates(const Calendar& calendar, const std::vector<NextDateCase>& cases) {
    for (const NextDateCase& c : cases) {
        const auto result = calendar.nextDate(c.after, c.matching);
        EXPECT_EQ(show(result), show(c.expected)) << c.name;
    }
}

TEST(Calendar, NextDateInShanghai) {
    // Shanghai is UTC+8 all year: local 09:00 is 01:00 UTC.
    const DateComponents nine{.hour = 9, .minute = 0, .second = 0};
    const DateComponents fridayNine{.weekday = 5, .hour = 9, .minute = 0, .second = 0};
    const DateComponents mondayNine{.weekday = 1, .hour = 9, .minute = 0, .second = 0};
    const DateComponents sundayNine{.weekday = 7, .hour = 9, .minute = 0, .second = 0};
    const DateComponents thirtyFirst{.day = 31, .hour = 9, .minute = 0, .second = 0};
    const DateComponents leapDay{.month = 2, .day = 29, .hour = 9, .minute = 0, .second = 0};
    const DateComponents february30{.month = 2, .day = 30, .hour = 9, .minute = 0};
    const DateComponents april31{.month = 4, .day = 31};
    const DateComponents pastYear{.year = 2020, .hour = 9};
    const DateComponents futureYear{.year = 2031, .month = 6};

    expectNextDates(
        Calendar::shanghai(),
        {
            {"before today's time", utc(2025, 3, 5, 0, 59, 30), nine, utc(2025, 3, 5, 1)},
            {"exactly at it: strictly after", utc(2025, 3, 5, 1), nine, utc(2025, 3, 6, 1)},
            {"half a minute late", utc(2025, 3, 5, 1, 0, 30), nine, utc(2025, 3, 6, 1)},
            {"a millisecond before", utc(2025, 3, 5, 1) - 1ms, nine, utc(2025, 3, 5, 1)},
            {"a millisecond after", utc(2025, 3, 5, 1) + 1ms, nine, utc(2025, 3, 6, 1)},
            // 2025-03-05 is a Wednesday.
            {"Wednesday 10:00 to Friday", utc(2025, 3, 5, 2), fridayNine, utc(2025, 3, 7, 1)},
            {"Friday 10:00 to Monday", utc(2025, 3, 7, 2), mondayNine, utc(2025, 3, 10, 1)},
            {"Sunday is 7", utc(2025, 3, 5, 2), sundayNine, utc(2025, 3, 9, 1)},
            {"31st skips February", utc(2025, 1, 31, 2), thirtyFirst, utc(2025, 3, 31, 1)},
            {"31st skips April", utc(2025, 4, 1), thirtyFirst, utc(2025, 5, 31, 1)},
            {"29 February in a common year", utc(2025, 1, 1), leapDay, utc(2028, 2, 29, 1)},
            {"29 February across 2100", utc(2096, 3, 1), leapDay, utc(2104, 2, 29, 1)},
            {"30 February never", utc(2025, 1, 1), february30, std::nullopt},
            {"31 April never", utc(2025, 1, 1), april31, std::nullopt},
            {"a past year", utc(2025, 1, 1), pastYear, std::nullopt},
            {"a future year", utc(2025, 1, 1), futureYear, utc(2031, 5, 31, 16)},
            // Unset fields below the smallest set one are at their lowest value.
            {"day only: midnight", utc(2025, 3, 5), {.day = 15}, utc(2025, 3, 14, 16)},
            {"minute only: every hour",
             utc(2025, 3, 5, 1, 40),
             {.minute = 30},
             utc(2025, 3, 5, 2, 30)},
            {"hour and second: minutes free",
             utc(2025, 3, 5, 1, 10, 40),
             {.hour = 9, .second = 30},
             utc(2025, 3, 5, 1, 11, 30)},
            {"nothing set: next second", utc(2025, 3, 5) + 250ms, {}, utc(2025, 3, 5, 0, 0, 1)},
            {"weekday only: Monday midnight", utc(2025, 3, 5), {.weekday = 1}, utc(2025, 3, 9, 16)},
            {"month 13", utc(2025, 1, 1), {.month = 13}, std::nullopt},
            {"hour 24", utc(2025, 1, 1), {.hour = 24}, std::nullopt},
            {"minute 60", utc(2025, 1, 1), {.hour = 9, .minute = 60}, std::nullopt},
            {"weekday 0", utc(2025, 1, 1), {.weekday = 0}, std::nullopt},
            {"weekday 8", utc(2025, 1, 1), {.weekday = 8}, std::nullopt},
            {"day 0", utc(2025, 1, 1), {.day = 0}, std::nullopt},
        });
}

TEST(Calendar, NextDateAcrossDaylightSavingChanges) {
    const Calendar newYork("America/New_York");
    const DateComponents twoThirty{.hour = 2, .minute = 30, .second = 0};
    const DateComponents oneThirty{.hour = 1, .minute = 30, .second = 0};
    const DateComponents midnight{.hour = 0, .minute = 0, .second = 0};
    expectNextDates(
        newYork,
        {
            // 9 March 2025 has no 02:30: the next one is on 10 March (daylight time, UTC-4).
            {"gap skipped", utc(2025, 3, 8, 12), twoThirty, utc(2025, 3, 10, 6, 30)},
            {"gap day itself", utc(2025, 3, 9, 5), twoThirty, utc(2025, 3, 10, 6, 30)},
            {"before the gap day", utc(2025, 3, 7, 12), twoThirty, utc(2025, 3, 8, 7, 30)},
            // 2 November 2025 has 01:30 twice: 05:30 UTC (daylight) and 06:30 UTC (standard).
            {"first of the repeat", utc(2025, 11, 1, 12), oneThirty, utc(2025, 11, 2, 5, 30)},
            {"at the first: next day", utc(2025, 11, 2, 5, 30), oneThirty, utc(2025, 11, 3, 6, 30)},
            {"between the two: next day", utc(2025, 11, 2, 6), oneThirty, utc(2025, 11, 3, 6, 30)},
            {"midnight before spring", utc(2025, 3, 8, 12), midnight, utc(2025, 3, 9, 5)},
            {"midnight after spring", utc(2025, 3, 9, 5), midnight, utc(2025, 3, 10, 4)},
        });
}

// Brute force: walk every minute after `after` and take the first one whose local time
// matches and that is the first instant showing that local time.
std::optional<Instant> bruteForceDaily(const Calendar& calendar, Instant after, int hour,
                                       int minute) {
    Instant t = ceil<minutes>(after + 1ms);
    for (int i = 0; i < 4 * 24 * 60; ++i, t += 1min) {
        const LocalDateTime local = calendar.components(t);
        if (local.hour != hour || local.minute != minute) continue;
        bool seenBefore = false;
        for (auto back = 15min; back <= 3h; back += 15min) {
            LocalDateTime earlier = calendar.components(t - back);
            earlier.weekday = local.weekday;
            if (earlier == local) seenBefore = true;
        }
        if (!seenBefore) return t;
    }
    return std::nullopt;
}

TEST(Calendar, NextDateAgreesWithBruteForceAroundClockChanges) {
    std::mt19937 random(2025);
    for (const char* zone :
         {"America/New_York", "Asia/Shanghai", "Australia/Lord_Howe", "Europe/London"}) {
        const Calendar calendar(zone);
        // Spread instants over the weeks around the 2025 clock changes.
        const std::vector<Instant> centres = {utc(2025, 3, 9),  utc(2025, 11, 2),
                                              utc(2025, 4, 6),  utc(2025, 10, 5),
                                              utc(2025, 3, 30), utc(2025, 10, 26)};
        for (int round = 0; round < 200; ++round) {
            const Instant after = centres[random() % centres.size()] +
                                  minutes(static_cast<int>(random() % (6 * 24 * 60))) - 72h +
                                  seconds(random() % 60);
            // Clock changes happen in the small hours: look there more often.
            const int hour = static_cast<int>(random() % 2 ? random() % 4 : random() % 24);
            const int minute = static_cast<int>(random() % 4) * 15;
            const auto expected = bruteForceDaily(calendar, after, hour, minute);
            const auto result =
                calendar.nextDate(after, {.hour = hour, .minute = minute, .second = 0});
            ASSERT_EQ(show(result), show(expected))
                << zone << " after " << show(after) << " at " << hour << ":" << minute;
        }
    }
}

TEST(Calendar, RefusesInstantsAndYearsOutOfRange) {
    const Calendar shanghai = Calendar::shanghai();
    EXPECT_FALSE(shanghai.nextDate(Instant::max(), {.hour = 9}));
    EXPECT_FALSE(shanghai.nextDate(Instant::min(), {.hour = 9}));
    EXPECT_FALSE(shanghai.nextDate(utc(2025, 1, 1), {.year = 2'000'000}));
    EXPECT_FALSE(shanghai.instant({2'000'000, 1, 1}));
    EXPECT_THROW(shanghai.components(Instant::max()), CalendarError);
    EXPECT_THROW(shanghai.dayInterval(Instant::min()), CalendarError);
    EXPECT_THROW(shanghai.utcOffset(Instant::max()), CalendarError);
    // A wanted year far ahead is found although it lies beyond the usual search bound.
    EXPECT_EQ(shanghai.nextDate(utc(2025, 1, 1), {.year = 3000, .month = 1, .day = 1}),
              utc(2999, 12, 31, 16));
    const LocalDateTime ancient = shanghai.components(utc(-500, 3, 1, 12));
    EXPECT_EQ((std::vector{ancient.year, ancient.month, ancient.day}), (std::vector{-500, 3, 1}));
}

TEST(Calendar, DayIntervalFollowsTheLocalDay) {
    const Calendar shanghai = Calendar::shanghai();
    const DayInterval china = shanghai.dayInterval(utc(2025, 3, 1, 4));  // 12:00 local
    EXPECT_EQ(china.start, utc(2025, 2, 28, 16));
    EXPECT_EQ(china.end, utc(2025, 3, 1, 16));
    EXPECT_EQ(shanghai.dayInterval(utc(2025, 2, 28, 16)).start, utc(2025, 2, 28, 16));
    EXPECT_EQ(shanghai.dayInterval(utc(2025, 3, 1, 16) - 1ms).end, utc(2025, 3, 1, 16));

    const Calendar newYork("America/New_York");
    const DayInterval spring = newYork.dayInterval(utc(2025, 3, 9, 15));
    EXPECT_EQ(spring.start, utc(2025, 3, 9, 5));
    EXPECT_EQ(spring.end - spring.start, 23h);
    const DayInterval autumn = newYork.dayInterval(utc(2025, 11, 2, 15));
    EXPECT_EQ(autumn.start, utc(2025, 11, 2, 4));
    EXPECT_EQ(autumn.end - autumn.start, 25h);
    const DayInterval plain = newYork.dayInterval(utc(2025, 7, 1, 15));
    EXPECT_EQ(plain.end - plain.start, 24h);
}

TEST(Calendar, DayStartsAfterASkippedMidnight) {
    // Havana moves its clocks from 00:00 to 01:00 in March: that day starts at 01:00.
    const Calendar havana("America/Havana");
    const DayInterval day = havana.dayInterval(utc(2025, 3, 9, 18));
    const LocalDateTime start = havana.components(day.start);
    EXPECT_EQ((std::vector{start.year, start.month, start.day, start.hour, start.minute}),
              (std::vector{2025, 3, 9, 1, 0}));
    const LocalDateTime before = havana.components(day.start - 1ms);
    EXPECT_EQ((std::vector{before.month, before.day, before.hour}), (std::vector{3, 8, 23}));
    EXPECT_EQ(day.end - day.start, 23h);
    EXPECT_EQ(havana.dayInterval(utc(2025, 3, 8, 18)).end, day.start);
}

}  // namespace
}  // namespace velto::base
