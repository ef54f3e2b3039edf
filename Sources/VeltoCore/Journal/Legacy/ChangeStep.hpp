#pragma once

// One step of a change record: its position, the operation as planned (`args`), its
// progress, and the operation as last performed (`result`), which the journal inspects and
// runs in place of `args` when present.

#include <cstdint>
#include <optional>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/Legacy/JournalOperation.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

struct ChangeStep {
    // Cases in their declaration order; each one's text is its name. `skipped` is carried
    // through unchanged.
    enum class Status { pending, running, done, skipped, failed };

    static std::string_view rawValue(Status status);
    static std::optional<Status> statusFromRawValue(std::string_view text);

    std::int64_t index = 0;
    JournalOperation args;
    Status status = Status::pending;
    std::optional<PlanTime> startedAt;
    std::optional<PlanTime> doneAt;
    std::optional<JournalOperation> result;

    friend bool operator==(const ChangeStep&, const ChangeStep&) = default;

    // "index", "op" (the kind of `args`), "args", "status", and "startedAt", "doneAt" and
    // "result" when present.
    void encode(base::JsonWriter& writer) const;
    // Decoding failures as usual; an "op" that is not the kind inside "args" is
    // JournalError::invalidRecord.
    static ChangeStep decode(const PlanJsonValue& value);
};

}  // namespace velto::core
