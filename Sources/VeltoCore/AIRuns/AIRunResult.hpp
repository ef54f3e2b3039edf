#pragma once

// The outcome of one agent run as a change plan carries it: the run's snapshot, the
// detected changes, the entries after the run and the notices.
//
// The snapshot, the changes and the entries are kept as the JSON values they are, so a
// plan carries them through unchanged; code that inspects them reads the values.
// Still to come: the snapshot and entry types, and the recorder that makes these results.

#include <string>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

class PlanJsonValue;

struct AIRunResult {
    base::JsonNode snapshot;
    base::JsonNode changes;
    base::JsonNode after;
    std::vector<std::string> notices;

    friend bool operator==(const AIRunResult&, const AIRunResult&) = default;

    void encode(base::JsonWriter& writer) const;
    // All four keys required and non-null; "notices" an array of strings.
    static AIRunResult decode(const PlanJsonValue& value);
};

}  // namespace velto::core
