#pragma once

// Who started a change.

#include <optional>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

class PlanJsonValue;

// Cases in their declaration order; each one's text is its name.
enum class ChangeInitiator { user, ai, system, external };

std::string_view rawValue(ChangeInitiator initiator);
// Exact, case-sensitive match of one of the four names.
std::optional<ChangeInitiator> changeInitiatorFromRawValue(std::string_view text);
void encodeChangeInitiator(base::JsonWriter& writer, ChangeInitiator initiator);
// One of the four names; dataCorrupted otherwise.
ChangeInitiator decodeChangeInitiator(const PlanJsonValue& value);

}  // namespace velto::core
