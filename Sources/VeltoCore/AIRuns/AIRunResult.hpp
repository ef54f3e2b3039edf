#pragma once

// The outcome of one agent run: the run's snapshot as it stood when the run ended, the
// changes in the order the difference found them, the settled entries found at the end and
// the notices gathered for the user while the run was ended.
//
// JSON form: {"snapshot", "changes", "after", "notices"}, all four required (the arrays may
// be empty), unknown keys ignored and not kept. The snapshot's `createdAt` takes the date
// form of the document that holds the result: the change record's ISO 8601 text there,
// seconds since 2001 in a stand-alone document. Failures as AIRunSnapshot describes.

#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/AIRuns/AIRunChange.hpp"
#include "VeltoCore/AIRuns/AIRunSnapshot.hpp"

namespace velto::core {

class PlanJsonValue;

struct AIRunResult {
    AIRunSnapshot snapshot;
    std::vector<AIRunChange> changes;
    std::vector<AIRunSnapshot::Entry> after;
    std::vector<std::string> notices;

    friend bool operator==(const AIRunResult&, const AIRunResult&) = default;

    // The id of the change record that carries the result: the run's id.
    const base::Uuid& recordID() const { return snapshot.id; }

    void encode(base::JsonWriter& writer, AIRunDateForm dates) const;
    static AIRunResult decode(const PlanJsonValue& value, AIRunDateForm dates);

    // A stand-alone document: compact, "/" escaped, dates of the manifest form.
    std::string json() const;
    static AIRunResult fromJson(std::string_view text);
};

}  // namespace velto::core
