#include "VeltoCore/Schedule/TriggerParser.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Text/Regex.hpp"
#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core::TriggerParser {
namespace {

struct Patterns {
    base::Regex whiteSpace{R"(\s+)"};
    base::Regex yearly{"^每年([0-9]{1,2})月([0-9]{1,2})[日号](.*)$"};
    base::Regex monthly{"^每月([0-9]{1,2})[日号](.*)$"};
    base::Regex weekly{"^每周([一二三四五六日天](?:[、,](?:每?周)?[一二三四五六日天])*)(.*)$"};
    base::Regex clockTime{"^([0-9]{1,2}):([0-9]{2})$"};
    base::Regex spokenTime{"^(上午|下午)?([0-9]{1,2})点(?:(半)|([0-9]{1,2})分?)?$"};
};

// Compiled once: every scan of a library parses every trigger, and a compiled pattern is
// immutable and shareable.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

struct DayPrefix {
    std::string_view text;
    Schedule::Rule::Kind kind;
};
constexpr std::array<DayPrefix, 5> kDayPrefixes = {{
    {"每个工作日", Schedule::Rule::Kind::weekdays},
    {"每工作日", Schedule::Rule::Kind::weekdays},
    {"工作日", Schedule::Rule::Kind::weekdays},
    {"每天", Schedule::Rule::Kind::daily},
    {"每日", Schedule::Rule::Kind::daily},
}};

constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kWeekdayNames = {{
    {"一", 1},
    {"二", 2},
    {"三", 3},
    {"四", 4},
    {"五", 5},
    {"六", 6},
    {"日", 7},
    {"天", 7},
}};

// The capture groups 1..n when `pattern` matches the whole text; a group that took no
// part is "".
std::optional<std::vector<std::string>> captures(const base::Regex& pattern,
                                                 std::string_view text) {
    const auto match = pattern.firstMatch(text);
    if (!match || match->begin() != 0 || match->end() != text.size()) return std::nullopt;
    std::vector<std::string> groups;
    groups.reserve(pattern.groupCount());
    for (std::size_t group = 1; group <= pattern.groupCount(); ++group) {
        groups.push_back(match->text(group));
    }
    return groups;
}

std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

struct TimeOfDay {
    std::int64_t hour;
    std::int64_t minute;
};

std::optional<TimeOfDay> parseTime(std::string_view text) {
    if (text.empty()) return TimeOfDay{9, 0};
    if (const auto groups = captures(patterns().clockTime, text)) {
        const auto hour = decimal((*groups)[0]);
        const auto minute = decimal((*groups)[1]);
        if (hour && minute) return TimeOfDay{*hour, *minute};
    }
    if (const auto groups = captures(patterns().spokenTime, text)) {
        const std::string& period = (*groups)[0];
        auto hour = decimal((*groups)[1]);
        if (!hour) return std::nullopt;
        std::int64_t minute = 0;
        if ((*groups)[2] == "半") {
            minute = 30;
        } else if (!(*groups)[3].empty()) {
            const auto written = decimal((*groups)[3]);
            if (!written) return std::nullopt;
            minute = *written;
        }
        if (period.empty()) return TimeOfDay{*hour, minute};
        if (*hour < 1 || *hour > 12) return std::nullopt;
        if (*hour == 12) *hour = 0;
        if (period == "下午") *hour += 12;
        return TimeOfDay{*hour, minute};
    }
    return std::nullopt;
}

std::set<std::int64_t> weekdayNumbers(std::string_view names) {
    std::set<std::int64_t> days;
    std::size_t at = 0;
    while (at < names.size()) {
        bool named = false;
        for (const auto& [name, number] : kWeekdayNames) {
            if (names.substr(at).starts_with(name)) {
                days.insert(number);
                at += name.size();
                named = true;
                break;
            }
        }
        if (named) continue;
        // Separators and the words 每 and 周: skip one whole UTF-8 character.
        const auto lead = static_cast<unsigned char>(names[at]);
        at += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
    return days;
}

std::optional<Schedule> parseNormalised(const std::string& text) {
    const Patterns& p = patterns();
    std::optional<Schedule::Rule> rule;
    std::string timePart;
    std::optional<std::vector<std::string>> groups;

    if ((groups = captures(p.yearly, text))) {
        const auto month = decimal((*groups)[0]);
        const auto day = decimal((*groups)[1]);
        if (month && day) {
            rule = Schedule::Rule::yearly(*month, *day);
            timePart = std::move((*groups)[2]);
        }
    }
    if (!rule && (groups = captures(p.monthly, text))) {
        if (const auto day = decimal((*groups)[0])) {
            rule = Schedule::Rule::monthly(*day);
            timePart = std::move((*groups)[1]);
        }
    }
    if (!rule && (groups = captures(p.weekly, text))) {
        rule = Schedule::Rule::weekly(weekdayNumbers((*groups)[0]));
        timePart = std::move((*groups)[1]);
    }
    if (!rule) {
        const std::string_view whole = text;
        for (const DayPrefix& prefix : kDayPrefixes) {
            if (whole.starts_with(prefix.text)) {
                rule = prefix.kind == Schedule::Rule::Kind::weekdays ? Schedule::Rule::weekdays()
                                                                     : Schedule::Rule::daily();
                timePart = std::string(whole.substr(prefix.text.size()));
                break;
            }
        }
    }
    if (!rule) {
        rule = Schedule::Rule::daily();
        timePart = text;
    }

    const auto time = parseTime(timePart);
    if (!time) return std::nullopt;
    Schedule schedule(std::move(*rule), time->hour, time->minute);
    if (!schedule.isValid()) return std::nullopt;
    return schedule;
}

}  // namespace

std::optional<Schedule> parse(std::string_view text) {
    try {
        const std::string normalised = patterns().whiteSpace.replaceAll(base::foldWidth(text), "");
        if (normalised.empty()) return std::nullopt;
        return parseNormalised(normalised);
    } catch (const base::RegexError&) {
        // Only a hostile text can exhaust the match limits; it is no schedule.
        return std::nullopt;
    }
}

}  // namespace velto::core::TriggerParser
