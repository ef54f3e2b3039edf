#include "VeltoBase/Json/Iso8601.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"

namespace velto::base {
namespace {

using namespace std::chrono;
using TimePoint = Iso8601::TimePoint;

TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t micros = 0) {
    return TimePoint{sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
                     microseconds{micros}};
}

TEST(Iso8601, FormatsWholeSecondsInUtc) {
    EXPECT_EQ(Iso8601::format(TimePoint{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Iso8601::format(at(2026, 12, 17, 7, 8, 9)), "2026-12-17T07:08:09Z");
    EXPECT_EQ(Iso8601::format(at(2026, 12, 17, 7, 8, 9, 999999)), "2026-12-17T07:08:09Z");
    EXPECT_EQ(Iso8601::format(at(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Iso8601::format(at(0, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00Z");
    EXPECT_EQ(Iso8601::format(at(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59Z");
    char text[20];
    Iso8601::format(at(2001, 2, 3, 4, 5, 6), text);
    EXPECT_EQ(std::string(text, sizeof text), "2001-02-03T04:05:06Z");
    EXPECT_THROW(Iso8601::format(at(10000, 1, 1, 0, 0, 0)), JsonError);
    EXPECT_THROW(Iso8601::format(at(-1, 12, 31, 0, 0, 0)), JsonError);
}

TEST(Iso8601, AcceptedFormsPerOption) {
    const Iso8601Options strict{};
    const Iso8601Options fraction{.allowFraction = true};
    const Iso8601Options offset{.allowOffset = true};
    const Iso8601Options compact{.allowOffset = true, .allowCompactOffset = true};
    const Iso8601Options all{
        .allowFraction = true, .allowOffset = true, .allowCompactOffset = true};
    const TimePoint base = at(2026, 12, 17, 7, 8, 9);

    struct Case {
        std::string text;
        std::vector<Iso8601Options> accepting;
        TimePoint value;
    };
    const std::vector<Case> cases = {
        {"2026-12-17T07:08:09Z", {strict, fraction, offset, compact, all}, base},
        {"2026-12-17T07:08:09.5Z", {fraction, all}, base + milliseconds{500}},
        {"2026-12-17T07:08:09.123456789Z", {fraction, all}, base + microseconds{123456}},
        {"2026-12-17T15:08:09+08:00", {offset, compact, all}, base},
        {"2026-12-17T01:38:09-05:30", {offset, compact, all}, base},
        {"2026-12-17T07:08:09+00:00", {offset, compact, all}, base},
        {"2026-12-17T07:08:09-00:00", {offset, compact, all}, base},
        {"2026-12-17T15:08:09+0800", {compact, all}, base},
        {"2026-12-17T15:08:09.25+08:00", {all}, base + milliseconds{250}},
        {"2024-02-29T00:00:00Z",
         {strict, fraction, offset, compact, all},
         at(2024, 2, 29, 0, 0, 0)},
        {"2026-12-18T00:08:09+17:00", {offset, compact, all}, base},
    };
    const std::vector<Iso8601Options> everyOption = {strict, fraction, offset, compact, all};
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < everyOption.size(); ++i) {
            const Iso8601Options& options = everyOption[i];
            bool accepts = false;
            for (const Iso8601Options& a : c.accepting) {
                accepts |= a.allowFraction == options.allowFraction &&
                           a.allowOffset == options.allowOffset &&
                           a.allowCompactOffset == options.allowCompactOffset;
            }
            const auto parsed = Iso8601::parse(c.text, options);
            EXPECT_EQ(parsed.has_value(), accepts) << c.text << " option set " << i;
            if (parsed) {
                EXPECT_EQ(*parsed, c.value) << c.text;
            }
        }
    }
}

TEST(Iso8601, RejectedByEveryOption) {
    const Iso8601Options all{
        .allowFraction = true, .allowOffset = true, .allowCompactOffset = true};
    for (std::string_view text : {
             "",
             "2026-12-17T07:08:09",   // no zone: local time is ambiguous
             "2026-12-17 07:08:09Z",  // space for T
             "2026-12-17t07:08:09z",  // lower case
             "2026-12-17T07:08Z",     // no seconds
             "2026-12-17",            // date only
             "2026-02-30T00:00:00Z",  // no such day
             "2023-02-29T00:00:00Z",  // not a leap year
             "2026-13-01T00:00:00Z",
             "2026-00-01T00:00:00Z",
             "2026-12-00T00:00:00Z",
             "2026-12-17T24:00:00Z",
             "2026-12-17T07:60:00Z",
             "2026-12-17T07:08:60Z",    // leap second
             "2026-12-17T07:08:09.Z",   // empty fraction
             "2026-12-17T07:08:09,5Z",  // comma fraction
             "26-12-17T07:08:09Z",
             "+2026-12-17T07:08:09Z",
             "12026-12-17T07:08:09Z",
             "2026-12-17T07:08:09Zjunk",
             "2026-12-17T07:08:09Z ",
             " 2026-12-17T07:08:09Z",
             "2026-12-17T07:08:09+8:00",
             "2026-12-17T07:08:09+08",
             "2026-12-17T07:08:09+08:0",
             "2026-12-17T07:08:09+24:00",
             "2026-12-17T07:08:09+08:60",
             "2026-12-17T07:08:09+08:00Z",
             "2026-1２-17T07:08:09Z",
         }) {
        EXPECT_FALSE(Iso8601::parse(text, all).has_value()) << text;
    }
}

TEST(Iso8601, WrittenTextReadsBack) {
    for (std::int64_t seconds :
         {0LL, 1LL, 86399LL, 951782400LL, 1797491289LL, -1LL, 253402300799LL, -62167219200LL}) {
        const TimePoint time{microseconds{seconds * 1'000'000}};
        EXPECT_EQ(Iso8601::parse(Iso8601::format(time)), time) << seconds;
    }
}

TEST(ReferenceDate, SecondsSince2001) {
    EXPECT_EQ(ReferenceDate::secondsSince(TimePoint{ReferenceDate::epoch}), 0.0);
    EXPECT_EQ(ReferenceDate::secondsSince(at(2025, 3, 1, 8, 0, 0)), 762508800.0);
    EXPECT_EQ(ReferenceDate::secondsSince(at(2001, 1, 1, 0, 0, 1, 500000)), 1.5);
    EXPECT_EQ(ReferenceDate::secondsSince(TimePoint{}), -978307200.0);
    EXPECT_EQ(ReferenceDate::fromSeconds(762508800.0), at(2025, 3, 1, 8, 0, 0));
    EXPECT_EQ(ReferenceDate::fromSeconds(-1.25), at(2000, 12, 31, 23, 59, 58, 750000));
    EXPECT_EQ(ReferenceDate::fromSeconds(0.0000004), TimePoint{ReferenceDate::epoch});
    EXPECT_EQ(ReferenceDate::fromSeconds(0.0000006),
              TimePoint{ReferenceDate::epoch} + microseconds{1});
    EXPECT_EQ(ReferenceDate::fromSeconds(std::nan("")), std::nullopt);
    EXPECT_EQ(ReferenceDate::fromSeconds(HUGE_VAL), std::nullopt);
    EXPECT_EQ(ReferenceDate::fromSeconds(1e300), std::nullopt);

    // Microsecond times survive the double form across two centuries.
    std::int64_t micros = -3'155'760'000'000'000;  // about 1901
    const std::int64_t step = 9'876'543'210'987;
    for (int i = 0; i < 700; ++i, micros += step) {
        const TimePoint time = TimePoint{ReferenceDate::epoch} + microseconds{micros};
        EXPECT_EQ(ReferenceDate::fromSeconds(ReferenceDate::secondsSince(time)), time) << micros;
    }
}

}  // namespace
}  // namespace velto::base
