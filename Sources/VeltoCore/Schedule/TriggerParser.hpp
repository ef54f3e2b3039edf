#pragma once

// Turns a Bubble's Chinese trigger text ("每个工作日 9:00", "每周一、三 下午3点",
// "每月15号") into a schedule.
//
// The language: an optional day part (每年M月D日/号, 每月D日/号, 每周 with weekday names
// separated by "、" or ",", 每个工作日/每工作日/工作日, 每天/每日) followed by an optional time
// part ("H:MM", or "[上午|下午]H点[半|M[分]]"); no time means 09:00, no day part means every
// day. Full-width forms are folded and all white space is ignored.

#include <optional>
#include <string_view>

#include "VeltoCore/Schedule/Schedule.hpp"

namespace velto::core::TriggerParser {

// The schedule the text describes, or none when it is not in the language or describes an
// invalid schedule. Never throws for any input; safe to call from any thread.
std::optional<Schedule> parse(std::string_view text);

}  // namespace velto::core::TriggerParser
