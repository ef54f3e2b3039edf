#pragma once

// One difference found when an agent run ends: an item added, modified, deleted or moved,
// with the entry before and the entry after as far as they exist. An added item carries
// only `after`, a deleted one only `before`; for a move `before` is the old location and
// `after` the new one.
//
// JSON form: {"kind": ..., "before": entry, "after": entry}, each side left out when absent
// and read as absent when null; the kind is its case name and any other text fails the read.

#include <optional>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/AIRuns/AIRunSnapshot.hpp"

namespace velto::core {

class PlanJsonValue;

struct AIRunChange {
    // Coded as text, in this order: "added", "modified", "deleted", "moved".
    enum class Kind { added, modified, deleted, moved };

    Kind kind = Kind::added;
    std::optional<AIRunSnapshot::Entry> before;
    std::optional<AIRunSnapshot::Entry> after;

    friend bool operator==(const AIRunChange&, const AIRunChange&) = default;

    static std::string_view kindText(Kind kind);
    // Nothing for any other text.
    static std::optional<Kind> kindNamed(std::string_view text);

    void encode(base::JsonWriter& writer) const;
    static AIRunChange decode(const PlanJsonValue& value);
};

}  // namespace velto::core
