#pragma once

#include <ostream>
#include <stdexcept>

#include "VeltoBase/Time/Calendar.hpp"
#include "VeltoCore/Schedule/Schedule.hpp"

namespace velto::core {

inline void PrintTo(const Schedule& schedule, std::ostream* out) {
    *out << schedule.displayText();
}

namespace scheduletest {

// The instant of a local wall-clock time; fails the test when it does not exist.
inline base::Instant local(const base::Calendar& calendar, int year, int month, int day, int hour,
                           int minute, int second = 0, int millisecond = 0) {
    base::LocalDateTime fields;
    fields.year = year;
    fields.month = month;
    fields.day = day;
    fields.hour = hour;
    fields.minute = minute;
    fields.second = second;
    fields.millisecond = millisecond;
    const auto instant = calendar.instant(fields);
    if (!instant) throw std::logic_error("no such local time");
    return *instant;
}

}  // namespace scheduletest
}  // namespace velto::core
