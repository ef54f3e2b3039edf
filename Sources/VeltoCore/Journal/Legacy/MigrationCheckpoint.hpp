#pragma once

// The progress of a running batch migration, saved beside its record file instead of
// rewriting the record at every step: the record's cursor, rollback cursor, time of the save
// and failure text. Whoever reads the record merges the companion back into it.
//
// The companion is written compactly in its own form, not the record file's: keys in the
// order "id", "cursor", "rollbackCursor" (when present), "status", "updatedAt", "failure"
// (when present), and `updatedAt` as a number of seconds since 2001-01-01T00:00:00Z. Readers
// accept the keys in any order, ignore unknown ones and refuse a date written as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"

namespace velto::core {

struct MigrationCheckpoint {
    base::Uuid id;
    std::int64_t cursor = 0;
    std::optional<std::int64_t> rollbackCursor;
    ChangeRecord::Status status = ChangeRecord::Status::running;
    PlanTime updatedAt;
    std::optional<std::string> failure;

    friend bool operator==(const MigrationCheckpoint&, const MigrationCheckpoint&) = default;

    // Whether a record may keep its progress in a companion: a migration started by the
    // system whose every step creates a folder, writes a marker or origin record, or moves
    // an item known by its generation. A record without steps may.
    static bool supports(const ChangeRecord& record);

    // The companion of a progress save of `record`: its id, cursor, rollback cursor, time of
    // the save and failure, with the status `running`.
    static MigrationCheckpoint of(const ChangeRecord& record);

    // `record` with this progress merged in: status `running`, this cursor, rollback cursor,
    // time and failure (absent ones made absent), every step before the cursor done with its
    // operation as performed, the step at the cursor running. JournalError::invalidRecord
    // unless the ids agree, this status is `running`, the record is `supports`ed, the cursor
    // lies within the steps and the rollback cursor is absent or from -1 to cursor - 1.
    ChangeRecord applying(const ChangeRecord& record) const;

    // The companion's bytes; compact, "/" written as "\/".
    std::string encode() const;
    // "id", "cursor", "status" and "updatedAt" required; DecodingError otherwise.
    static MigrationCheckpoint decode(std::string_view bytes);

    void encode(base::JsonWriter& writer) const;
    static MigrationCheckpoint decode(const PlanJsonValue& value);
};

}  // namespace velto::core
