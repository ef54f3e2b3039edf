#pragma once

// Dates in the two JSON forms the system uses.
//
// ISO 8601 text in UTC with whole seconds, "2026-12-17T07:08:09Z", is what every writer
// produces. Readers choose what else they accept: a fractional part of the seconds
// (".5", ".123456789"), a numeric offset ("+08:00", "-05:30"), and the compact offset
// without a colon ("+0800"). The letters "T" and "Z" are upper case; years have four
// digits (0000 to 9999); seconds run to 59 (no leap second 60).
//
// Times are `Iso8601::TimePoint`: UTC microseconds since 1970 in a 64-bit count (about
// ±292,000 years). Fraction digits after the sixth are truncated. The other form is
// seconds since 2001-01-01T00:00:00Z as a double (`ReferenceDate`).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {

struct Iso8601Options {
    bool allowFraction = false;
    bool allowOffset = false;         // "+HH:MM" / "-HH:MM" besides "Z"
    bool allowCompactOffset = false;  // also "+HHMM" (needs allowOffset)
};

class Iso8601 {
public:
    using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

    // "YYYY-MM-DDTHH:MM:SSZ", the time rounded down to the whole second. Throws
    // JsonError (invalidValue) for a year outside 0000 to 9999.
    static std::string format(TimePoint time);
    // The same 20 characters written to `out`.
    static void format(TimePoint time, char (&out)[20]);
    // Nothing when the text is not a time of the accepted form.
    static std::optional<TimePoint> parse(std::string_view text, Iso8601Options options = {});
};

class ReferenceDate {
public:
    using TimePoint = Iso8601::TimePoint;
    // 2001-01-01T00:00:00Z.
    static constexpr std::chrono::sys_seconds epoch{std::chrono::seconds{978307200}};

    // Seconds since the epoch, as the nearest double.
    static double secondsSince(TimePoint time);
    // The time that many seconds after the epoch, to the nearest microsecond; nothing for
    // NaN, infinities and values beyond the time point's range.
    static std::optional<TimePoint> fromSeconds(double seconds);
};

}  // namespace velto::base
