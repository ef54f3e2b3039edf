#include "VeltoBase/Time/Calendar.hpp"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <array>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace velto::base {

namespace {

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMillisPerDay = kSecondsPerDay * kMillisPerSecond;
// No zone is more than a day from UTC, so a local time this far before the local time of an
// instant cannot be an instant after it.
constexpr std::int64_t kMaxOffsetSpreadMillis = 27 * 3600 * kMillisPerSecond;
constexpr std::int64_t kSearchYears = 400;  // one full Gregorian cycle
// Years and instants beyond these are refused, well before 64-bit milliseconds overflow.
constexpr int kMaxYear = 1'000'000;
constexpr std::int64_t kMaxMillis = 31'000'000'000'000'000;  // about 982,000 years

bool instantInRange(Instant instant) {
    const std::int64_t ms = instant.time_since_epoch().count();
    return ms >= -kMaxMillis && ms <= kMaxMillis;
}

void requireInRange(Instant instant) {
    if (!instantInRange(instant)) {
        throw CalendarError(fmt::format("instant {} ms is outside the supported range",
                                        instant.time_since_epoch().count()));
    }
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

CivilDate civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeapYear(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(std::int64_t y, int m) {
    static constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : lengths[static_cast<std::size_t>(m - 1)];
}

// 1 = Monday .. 7 = Sunday; day 0 (1970-01-01) was a Thursday.
int isoWeekday(std::int64_t days) {
    return static_cast<int>(days + 3 - floorDiv(days + 3, 7) * 7) + 1;
}

bool inRange(const std::optional<int>& value, int low, int high) {
    return !value || (*value >= low && *value <= high);
}

std::unique_ptr<icu::BasicTimeZone> asBasic(icu::TimeZone* zone) {
    std::unique_ptr<icu::TimeZone> owned(zone);
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(owned.get());
    if (basic == nullptr) return nullptr;
    owned.release();
    return std::unique_ptr<icu::BasicTimeZone>(basic);
}

std::string idOf(const icu::TimeZone& zone) {
    icu::UnicodeString id;
    zone.getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

}  // namespace

// ICU fills some of a time zone's tables lazily, inside const queries, without a lock of its
// own: every query of a shared zone goes through `mutex`.
struct Calendar::Zone {
    std::string id;
    std::unique_ptr<icu::BasicTimeZone> tz;
    mutable std::mutex mutex;

    std::int64_t offsetMillis(std::int64_t utcMillis) const {
        std::int32_t raw = 0;
        std::int32_t dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        {
            std::lock_guard lock(mutex);
            tz->getOffset(static_cast<UDate>(utcMillis), false, raw, dst, status);
        }
        if (U_FAILURE(status)) {
            throw CalendarError(fmt::format("time zone {}: {}", id, u_errorName(status)));
        }
        return std::int64_t{raw} + dst;
    }

    // The offset in force just before any clock change at this local time: for a repeated
    // local time that is the first occurrence.
    std::int64_t formerOffsetForLocal(std::int64_t localMillis) const {
        std::int32_t raw = 0;
        std::int32_t dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        {
            std::lock_guard lock(mutex);
            tz->getOffsetFromLocal(static_cast<UDate>(localMillis), UCAL_TZ_LOCAL_FORMER,
                                   UCAL_TZ_LOCAL_FORMER, raw, dst, status);
        }
        if (U_FAILURE(status)) {
            throw CalendarError(fmt::format("time zone {}: {}", id, u_errorName(status)));
        }
        return std::int64_t{raw} + dst;
    }

    // First instant showing this local time, or none inside a clock-change gap.
    std::optional<std::int64_t> firstOccurrence(std::int64_t localMillis) const {
        const std::int64_t offset = formerOffsetForLocal(localMillis);
        const std::int64_t utc = localMillis - offset;
        if (offsetMillis(utc) != offset) return std::nullopt;
        return utc;
    }

    std::int64_t localMillis(std::int64_t utcMillis) const {
        return utcMillis + offsetMillis(utcMillis);
    }

    // The first instant whose local date is `days`.
    std::int64_t startOfDay(std::int64_t days) const {
        const std::int64_t midnight = days * kMillisPerDay;
        if (auto utc = firstOccurrence(midnight)) return *utc;
        // Midnight was skipped: the day starts at the clock change that skipped it.
        const std::int64_t guess = midnight - formerOffsetForLocal(midnight);
        icu::TimeZoneTransition transition;
        bool found = false;
        {
            std::lock_guard lock(mutex);
            found = tz->getPreviousTransition(static_cast<UDate>(guess), true, transition);
        }
        if (found) {
            const auto at = static_cast<std::int64_t>(transition.getTime());
            if (floorDiv(localMillis(at), kMillisPerDay) == days) return at;
        }
        return guess;
    }
};

Calendar::Calendar(std::shared_ptr<const Zone> zone) : zone_(std::move(zone)) {}

Calendar::Calendar(std::string_view zoneId) {
    auto zone = std::make_shared<Zone>();
    zone->id.assign(zoneId);
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(
        icu::StringPiece(zoneId.data(), static_cast<std::int32_t>(zoneId.size())));
    zone->tz = asBasic(icu::TimeZone::createTimeZone(id));
    if (!zone->tz || idOf(*zone->tz) == UCAL_UNKNOWN_ZONE_ID) {
        throw CalendarError(fmt::format("unknown time zone {}", zoneId));
    }
    zone_ = std::move(zone);
}

Calendar Calendar::shanghai() {
    try {
        return Calendar("Asia/Shanghai");
    } catch (const CalendarError&) {
        return local();
    }
}

Calendar Calendar::local() {
    auto zone = std::make_shared<Zone>();
    zone->tz = asBasic(icu::TimeZone::detectHostTimeZone());
    if (!zone->tz || idOf(*zone->tz) == UCAL_UNKNOWN_ZONE_ID) return utc();
    zone->id = idOf(*zone->tz);
    return Calendar(std::shared_ptr<const Zone>(std::move(zone)));
}

Calendar Calendar::utc() {
    return Calendar("UTC");
}

const std::string& Calendar::zoneId() const {
    return zone_->id;
}

LocalDateTime Calendar::components(Instant instant) const {
    requireInRange(instant);
    const std::int64_t local = zone_->localMillis(instant.time_since_epoch().count());
    const std::int64_t days = floorDiv(local, kMillisPerDay);
    const std::int64_t ofDay = local - days * kMillisPerDay;
    const CivilDate date = civilFromDays(days);
    LocalDateTime out;
    out.year = static_cast<int>(date.year);
    out.month = date.month;
    out.day = date.day;
    out.hour = static_cast<int>(ofDay / 3600000);
    out.minute = static_cast<int>(ofDay / 60000 % 60);
    out.second = static_cast<int>(ofDay / 1000 % 60);
    out.millisecond = static_cast<int>(ofDay % 1000);
    out.weekday = isoWeekday(days);
    return out;
}

std::optional<Instant> Calendar::instant(const LocalDateTime& local) const {
    if (local.year < -kMaxYear || local.year > kMaxYear || local.month < 1 || local.month > 12 ||
        local.day < 1 || local.day > daysInMonth(local.year, local.month) || local.hour < 0 ||
        local.hour > 23 || local.minute < 0 || local.minute > 59 || local.second < 0 ||
        local.second > 59 || local.millisecond < 0 || local.millisecond > 999) {
        return std::nullopt;
    }
    const std::int64_t localMillis =
        daysFromCivil(local.year, local.month, local.day) * kMillisPerDay +
        ((local.hour * 60 + local.minute) * 60 + local.second) * kMillisPerSecond +
        local.millisecond;
    const auto utc = zone_->firstOccurrence(localMillis);
    if (!utc) return std::nullopt;
    return Instant(std::chrono::milliseconds(*utc));
}

std::optional<Instant> Calendar::nextDate(Instant after, const DateComponents& m) const {
    if (!inRange(m.month, 1, 12) || !inRange(m.day, 1, 31) || !inRange(m.weekday, 1, 7) ||
        !inRange(m.hour, 0, 23) || !inRange(m.minute, 0, 59) || !inRange(m.second, 0, 59) ||
        !inRange(m.year, -kMaxYear, kMaxYear) || !instantInRange(after)) {
        return std::nullopt;
    }
    // Unset fields below the smallest set one take their lowest value; the rest are free.
    int smallest = -1;
    if (m.year) smallest = 0;
    if (m.month) smallest = 1;
    if (m.day || m.weekday) smallest = 2;
    if (m.hour) smallest = 3;
    if (m.minute) smallest = 4;
    if (m.second) smallest = 5;
    if (smallest < 0) smallest = 5;  // nothing set: every second matches
    auto fixed = [smallest](const std::optional<int>& value, int level,
                            int lowest) -> std::optional<int> {
        if (value) return value;
        if (level > smallest) return lowest;
        return std::nullopt;
    };
    const std::optional<int> month = fixed(m.month, 1, 1);
    const std::optional<int> day = m.weekday && !m.day ? std::nullopt : fixed(m.day, 2, 1);
    auto candidates = [&](const std::optional<int>& value, int level, int count) {
        std::vector<int> out;
        if (auto v = fixed(value, level, 0)) {
            out.push_back(*v);
        } else {
            for (int i = 0; i < count; ++i)
                out.push_back(i);
        }
        return out;
    };
    const std::vector<int> hours = candidates(m.hour, 3, 24);
    const std::vector<int> minutes = candidates(m.minute, 4, 60);
    const std::vector<int> seconds = candidates(m.second, 5, 60);

    const std::int64_t afterMillis = after.time_since_epoch().count();
    const std::int64_t afterLocal = zone_->localMillis(afterMillis);
    const std::int64_t firstDay = floorDiv(afterLocal, kMillisPerDay);
    const std::int64_t startYear = civilFromDays(firstDay).year;
    // A wanted year bounds the search by itself; otherwise one Gregorian cycle holds every
    // date that will ever exist.
    const std::int64_t lastDay =
        daysFromCivil(m.year ? std::int64_t{*m.year} : startYear + kSearchYears, 12, 31);

    // A clock change can make the day before the instant's local day still lie ahead of it.
    std::int64_t d = firstDay - 1;
    while (d <= lastDay) {
        const CivilDate date = civilFromDays(d);
        if (m.year && date.year != *m.year) {
            if (date.year > *m.year) return std::nullopt;
            d = daysFromCivil(*m.year, 1, 1);
            continue;
        }
        if (month && date.month != *month) {
            const std::int64_t year = date.month < *month ? date.year : date.year + 1;
            d = daysFromCivil(year, *month, 1);
            continue;
        }
        // GCC 12 at -O2 takes the engaged optional's value for uninitialised (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        if (day && date.day != *day) {
            if (date.day < *day && *day <= daysInMonth(date.year, date.month)) {
                d = daysFromCivil(date.year, date.month, *day);
            } else {
                d = daysFromCivil(date.year, date.month, 1) + daysInMonth(date.year, date.month);
            }
            continue;
        }
#pragma GCC diagnostic pop
        if (m.weekday && isoWeekday(d) != *m.weekday) {
            d += (*m.weekday - isoWeekday(d) + 7) % 7;
            continue;
        }
        const std::int64_t dayStart = d * kMillisPerDay;
        for (int h : hours) {
            const std::int64_t hourStart = dayStart + std::int64_t{h} * 3600000;
            if (hourStart + 3600000 <= afterLocal - kMaxOffsetSpreadMillis) continue;
            for (int mi : minutes) {
                for (int s : seconds) {
                    const std::int64_t local = hourStart + (mi * 60 + s) * kMillisPerSecond;
                    const auto utc = zone_->firstOccurrence(local);
                    if (utc && *utc > afterMillis) {
                        return Instant(std::chrono::milliseconds(*utc));
                    }
                }
            }
        }
        ++d;
    }
    return std::nullopt;
}

DayInterval Calendar::dayInterval(Instant instant) const {
    requireInRange(instant);
    const std::int64_t days =
        floorDiv(zone_->localMillis(instant.time_since_epoch().count()), kMillisPerDay);
    return {Instant(std::chrono::milliseconds(zone_->startOfDay(days))),
            Instant(std::chrono::milliseconds(zone_->startOfDay(days + 1)))};
}

std::chrono::seconds Calendar::utcOffset(Instant instant) const {
    requireInRange(instant);
    return std::chrono::seconds(zone_->offsetMillis(instant.time_since_epoch().count()) /
                                kMillisPerSecond);
}

}  // namespace velto::base
