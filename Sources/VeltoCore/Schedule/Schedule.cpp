#include "VeltoCore/Schedule/Schedule.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace velto::core {
namespace {

// The longest each month can be, so 29 February is a valid yearly date.
constexpr std::array<std::int64_t, 12> kLongestMonth = {31, 29, 31, 30, 31, 30,
                                                        31, 31, 30, 31, 30, 31};

constexpr std::array<std::string_view, 7> kWeekdayNames = {"一", "二", "三", "四",
                                                           "五", "六", "日"};

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
}

}  // namespace

bool Schedule::Rule::isValid() const {
    switch (kind_) {
        case Kind::daily:
        case Kind::weekdays:
            return true;
        case Kind::weekly:
            return !weekdays_.empty() &&
                   std::all_of(weekdays_.begin(), weekdays_.end(),
                               [](std::int64_t day) { return inRange(day, 1, 7); });
        case Kind::monthly:
            return inRange(day_, 1, 31);
        case Kind::yearly:
            return inRange(month_, 1, 12) &&
                   inRange(day_, 1, kLongestMonth[static_cast<std::size_t>(month_ - 1)]);
    }
    return false;
}

bool Schedule::isValid() const {
    return inRange(hour, 0, 23) && inRange(minute, 0, 59) && rule.isValid();
}

std::optional<base::Instant> Schedule::nextFire(base::Instant after,
                                                const base::Calendar& calendar) const {
    if (!isValid()) return std::nullopt;
    base::DateComponents wanted;
    wanted.hour = static_cast<int>(hour);
    wanted.minute = static_cast<int>(minute);
    wanted.second = 0;

    const auto earliestOnWeekdays =
        [&](const std::set<std::int64_t>& days) -> std::optional<base::Instant> {
        std::optional<base::Instant> best;
        for (std::int64_t day : days) {
            base::DateComponents onDay = wanted;
            onDay.weekday = static_cast<int>(day);
            const auto found = calendar.nextDate(after, onDay);
            if (found && (!best || *found < *best)) best = found;
        }
        return best;
    };

    switch (rule.kind()) {
        case Rule::Kind::daily:
            return calendar.nextDate(after, wanted);
        case Rule::Kind::weekdays: {
            static const std::set<std::int64_t> kWorkingDays = {1, 2, 3, 4, 5};
            return earliestOnWeekdays(kWorkingDays);
        }
        case Rule::Kind::weekly:
            return earliestOnWeekdays(rule.weekdayNumbers());
        case Rule::Kind::monthly:
            wanted.day = static_cast<int>(rule.day());
            return calendar.nextDate(after, wanted);
        case Rule::Kind::yearly:
            wanted.month = static_cast<int>(rule.month());
            wanted.day = static_cast<int>(rule.day());
            return calendar.nextDate(after, wanted);
    }
    return std::nullopt;
}

std::vector<base::Instant> Schedule::nextFires(base::Instant after, std::int64_t count,
                                               const base::Calendar& calendar) const {
    std::vector<base::Instant> fires;
    if (count <= 0) return fires;
    fires.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 64)));
    base::Instant cursor = after;
    while (static_cast<std::int64_t>(fires.size()) < count) {
        const auto next = nextFire(cursor, calendar);
        if (!next || *next <= cursor) break;
        fires.push_back(*next);
        cursor = *next;
    }
    return fires;
}

std::string Schedule::displayText() const {
    std::string text;
    switch (rule.kind()) {
        case Rule::Kind::daily:
            text = "每天";
            break;
        case Rule::Kind::weekdays:
            text = "每个工作日";
            break;
        case Rule::Kind::weekly: {
            text = "每周";
            bool first = true;
            for (std::int64_t day : rule.weekdayNumbers()) {  // ascending: a std::set
                if (!inRange(day, 1, 7)) continue;
                if (!first) text += "、";
                text += kWeekdayNames[static_cast<std::size_t>(day - 1)];
                first = false;
            }
            break;
        }
        case Rule::Kind::monthly:
            text = fmt::format("每月 {} 日", rule.day());
            break;
        case Rule::Kind::yearly:
            text = fmt::format("每年 {} 月 {} 日", rule.month(), rule.day());
            break;
    }
    text += fmt::format(" {:02d}:{:02d}", hour, minute);
    return text;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::Schedule::Rule>::operator()(
    const velto::core::Schedule::Rule& rule) const noexcept {
    using Kind = velto::core::Schedule::Rule::Kind;
    std::size_t seed = 0;
    velto::core::combine(seed, static_cast<std::size_t>(rule.kind()));
    switch (rule.kind()) {
        case Kind::daily:
        case Kind::weekdays:
            break;
        case Kind::weekly:
            velto::core::combine(seed, rule.weekdayNumbers().size());
            for (std::int64_t day : rule.weekdayNumbers()) {
                velto::core::combine(seed, std::hash<std::int64_t>()(day));
            }
            break;
        case Kind::monthly:
            velto::core::combine(seed, std::hash<std::int64_t>()(rule.day()));
            break;
        case Kind::yearly:
            velto::core::combine(seed, std::hash<std::int64_t>()(rule.month()));
            velto::core::combine(seed, std::hash<std::int64_t>()(rule.day()));
            break;
    }
    return seed;
}

std::size_t std::hash<velto::core::Schedule>::operator()(
    const velto::core::Schedule& schedule) const noexcept {
    std::size_t seed = std::hash<velto::core::Schedule::Rule>()(schedule.rule);
    velto::core::combine(seed, std::hash<std::int64_t>()(schedule.hour));
    velto::core::combine(seed, std::hash<std::int64_t>()(schedule.minute));
    return seed;
}
