#pragma once

// A proleptic Gregorian calendar in one time zone (ICU's time-zone data).
//
// Instants are `Instant` (UTC milliseconds on the system clock's epoch); `sys_seconds`
// converts to it implicitly. Weekdays count 1 = Monday .. 7 = Sunday everywhere in this API.
// A `Calendar` is an immutable value: copy it freely and use it from any thread.
// Supported range: years -1,000,000 to 1,000,000; `components`, `dayInterval` and `utcOffset`
// throw CalendarError for instants beyond about 980,000 years from 1970.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Error.hpp"

namespace velto::base {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

class CalendarError : public Error {
public:
    using Error::Error;
};

// Local wall-clock fields of an instant.
struct LocalDateTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 0;  // 1 = Monday .. 7 = Sunday; filled by `components`, ignored as input
    bool operator==(const LocalDateTime&) const = default;
};

// The fields a `nextDate` search must match. Unset fields smaller than the smallest set one
// take their lowest value (month 1, day 1, hour/minute/second 0); other unset fields match
// anything. So {hour 9} is every day at 09:00:00, {day 31} is 00:00:00 of every 31st.
struct DateComponents {
    std::optional<int> year;
    std::optional<int> month;    // 1..12
    std::optional<int> day;      // 1..31
    std::optional<int> weekday;  // 1 = Monday .. 7 = Sunday
    std::optional<int> hour;
    std::optional<int> minute;
    std::optional<int> second;
};

struct DayInterval {
    Instant start;  // first instant of the local day
    Instant end;    // first instant of the next local day (exclusive)
};

class Calendar {
public:
    // An Olson/IANA zone id ("Asia/Shanghai", "America/New_York", "UTC").
    // Throws CalendarError for an unknown zone.
    explicit Calendar(std::string_view zoneId);

    // "Asia/Shanghai"; the system's zone should ICU not know it.
    static Calendar shanghai();
    // The system's zone ($TZ, /etc/localtime); UTC when it cannot be determined.
    static Calendar local();
    static Calendar utc();

    const std::string& zoneId() const;

    LocalDateTime components(Instant instant) const;

    // The instant of a local date and time, or none when a field is out of range (month 13,
    // 30 February, hour 24) or the local time does not exist (skipped by a clock change).
    // A local time that occurs twice gives its first occurrence.
    std::optional<Instant> instant(const LocalDateTime& local) const;

    // The first instant strictly after `after` whose local fields match `matching` exactly.
    // Days without the wanted date are skipped (never moved to a neighbour), local times
    // inside a clock-change gap do not match, and a repeated local time matches only at its
    // first occurrence. None when a field is out of range or nothing matches within 400
    // years (or within the wanted year). The result has no fraction of a second.
    std::optional<Instant> nextDate(Instant after, const DateComponents& matching) const;

    // The local day holding `instant`: 23 or 25 hours long on clock-change days.
    DayInterval dayInterval(Instant instant) const;

    // Offset of local time from UTC at `instant`, daylight saving included.
    std::chrono::seconds utcOffset(Instant instant) const;

private:
    struct Zone;
    explicit Calendar(std::shared_ptr<const Zone> zone);
    std::shared_ptr<const Zone> zone_;
};

}  // namespace velto::base
