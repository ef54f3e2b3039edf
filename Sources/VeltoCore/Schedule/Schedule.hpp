#pragma once

// When a scheduled Bubble falls due: a rule that picks days and a local time of day.
//
// Schedules are never stored; they are parsed from a Bubble's trigger text whenever one is
// needed. A schedule is a plain value: no clock, zone or state of its own. Weekday numbers
// run from 1 = Monday to 7 = Sunday.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeltoBase/Time/Calendar.hpp"

namespace velto::core {

class Schedule {
public:
    class Rule {
    public:
        enum class Kind { daily, weekdays, weekly, monthly, yearly };

        static Rule daily() { return Rule(Kind::daily, {}, 0, 0); }
        // Monday to Friday; no holiday calendar.
        static Rule weekdays() { return Rule(Kind::weekdays, {}, 0, 0); }
        static Rule weekly(std::set<std::int64_t> days) {
            return Rule(Kind::weekly, std::move(days), 0, 0);
        }
        static Rule monthly(std::int64_t day) { return Rule(Kind::monthly, {}, 0, day); }
        static Rule yearly(std::int64_t month, std::int64_t day) {
            return Rule(Kind::yearly, {}, month, day);
        }

        Kind kind() const { return kind_; }
        // The weekday numbers of `weekly`; empty for the other rules.
        const std::set<std::int64_t>& weekdayNumbers() const { return weekdays_; }
        // The month of `yearly` (1 = January); 0 for the other rules.
        std::int64_t month() const { return month_; }
        // The day of the month of `monthly` and `yearly`; 0 for the other rules.
        std::int64_t day() const { return day_; }

        bool isValid() const;

        bool operator==(const Rule&) const = default;

    private:
        Rule(Kind kind, std::set<std::int64_t> weekdays, std::int64_t month, std::int64_t day)
            : kind_(kind), weekdays_(std::move(weekdays)), month_(month), day_(day) {}

        Kind kind_;
        std::set<std::int64_t> weekdays_;
        std::int64_t month_;
        std::int64_t day_;
    };

    // Stores the values unchecked; see `isValid`.
    Schedule(Rule rule, std::int64_t hour, std::int64_t minute)
        : rule(std::move(rule)), hour(hour), minute(minute) {}

    Rule rule;
    std::int64_t hour;    // 0..23, local to the calendar's zone
    std::int64_t minute;  // 0..59

    // Hour, minute and rule all in range.
    bool isValid() const;

    // The first fire time strictly after `after`, in the calendar's zone; none for an
    // invalid schedule. A day without the wanted date or local time is skipped, never
    // moved; a repeated local time fires at its first occurrence.
    std::optional<base::Instant> nextFire(base::Instant after,
                                          const base::Calendar& calendar) const;
    // Up to `count` consecutive fire times after `after`, ascending.
    std::vector<base::Instant> nextFires(base::Instant after, std::int64_t count,
                                         const base::Calendar& calendar) const;

    // "每个工作日 09:05", "每周一、三、五 09:05", "每月 15 日 09:05", ...
    std::string displayText() const;

    bool operator==(const Schedule&) const = default;
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::Schedule::Rule> {
    std::size_t operator()(const velto::core::Schedule::Rule& rule) const noexcept;
};

template <>
struct std::hash<velto::core::Schedule> {
    std::size_t operator()(const velto::core::Schedule& schedule) const noexcept;
};
