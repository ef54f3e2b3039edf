#include "VeltoBase/Json/Iso8601.hpp"

#include <cmath>

#include <fmt/format.h>

#include "VeltoBase/Json/JsonError.hpp"

namespace velto::base {

namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

}  // namespace

std::string Iso8601::format(TimePoint time) {
    char text[20];
    format(time, text);
    return std::string(text, sizeof text);
}

void Iso8601::format(TimePoint time, char (&out)[20]) {
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> clock{seconds - day};
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        throw JsonError(JsonError::Kind::invalidValue,
                        fmt::format("year {} has no four-digit ISO 8601 form", year));
    }
    // Written digit by digit: records write a date or two for each of their steps.
    auto put = [&out](std::size_t at, std::size_t count, long long value) {
        for (std::size_t i = at + count; i > at; --i) {
            out[i - 1] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, 4, year);
    out[4] = '-';
    put(5, 2, static_cast<unsigned>(date.month()));
    out[7] = '-';
    put(8, 2, static_cast<unsigned>(date.day()));
    out[10] = 'T';
    put(11, 2, clock.hours().count());
    out[13] = ':';
    put(14, 2, clock.minutes().count());
    out[16] = ':';
    put(17, 2, clock.seconds().count());
    out[19] = 'Z';
}

std::optional<Iso8601::TimePoint> Iso8601::parse(std::string_view text, Iso8601Options options) {
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    std::size_t at = 19;
    std::int64_t micros = 0;
    if (at < text.size() && text[at] == '.') {
        if (!options.allowFraction) return std::nullopt;
        ++at;
        const std::size_t start = at;
        std::int64_t scale = 100000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            micros += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }

    std::int64_t offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        if (!options.allowOffset) return std::nullopt;
        const bool negative = text[at] == '-';
        ++at;
        int offsetHours, offsetMins;
        if (!digits(text, at, 2, offsetHours)) return std::nullopt;
        at += 2;
        if (at < text.size() && text[at] == ':') {
            ++at;
        } else if (!options.allowCompactOffset) {
            return std::nullopt;
        }
        if (!digits(text, at, 2, offsetMins)) return std::nullopt;
        at += 2;
        if (offsetHours > 23 || offsetMins > 59) return std::nullopt;
        offsetMinutes = offsetHours * 60 + offsetMins;
        if (negative) offsetMinutes = -offsetMinutes;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    const sys_seconds local = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    return TimePoint{local - minutes{offsetMinutes}} + microseconds{micros};
}

double ReferenceDate::secondsSince(TimePoint time) {
    const auto micros = (time - epoch).count();
    // Exact integer over an exact power of ten: one correctly rounded division, so the
    // result is the double nearest to the true value for every count up to 2^53
    // microseconds (some 285 years around the epoch).
    return static_cast<double>(micros) / 1e6;
}

std::optional<ReferenceDate::TimePoint> ReferenceDate::fromSeconds(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // Beyond ±2^62 microseconds the sum below could overflow.
    constexpr double kLimit = 4.6e12;
    if (std::fabs(seconds) > kLimit) return std::nullopt;
    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;  // exact for these magnitudes
    const auto micros = static_cast<std::int64_t>(whole) * 1'000'000 +
                        static_cast<std::int64_t>(std::llround(fraction * 1e6));
    return TimePoint{epoch} + microseconds{micros};
}

}  // namespace velto::base
