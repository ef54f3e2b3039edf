#pragma once

// The record of one change as the record journal keeps it in its journal folder: what the
// change is, the library it belongs to, the facts that must still hold, its steps with their
// progress, and how it stopped or was settled.
//
// A plain value: every field is set by its writer, and reading fills every field or fails.
// Reading keeps only the keys the record defines (unknown keys are dropped on the next
// save) and tests no rule across fields; the codec and the journal test those.
//
// Locations are kept as the path text of their file URL, as written (a folder URL's trailing
// "/" stays): a record holds thousands of them and reads them all at once, and making a
// std::filesystem::path splits it into components. The fix-ups and the library move, shared
// with change plans, keep theirs as paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/AIRuns/AIRunResult.hpp"
#include "VeltoCore/Journal/ChangeAttention.hpp"
#include "VeltoCore/Journal/ChangeKind.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/Legacy/ChangeStep.hpp"
#include "VeltoCore/Journal/Legacy/JournalRelocation.hpp"
#include "VeltoCore/Journal/Plan/PathFixup.hpp"
#include "VeltoCore/Journal/Plan/StepStatus.hpp"
#include "VeltoCore/Library/LibraryMove.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

struct ChangeRecord {
    struct Library {
        std::string fileRoot;

        friend bool operator==(const Library&, const Library&) = default;

        void encode(base::JsonWriter& writer) const;
        static Library decode(const PlanJsonValue& value);
    };

    // With an identity, the item at `filePath` must match it; else with `sha256`, a regular
    // file with that digest must be there; with neither, nothing may be there.
    struct Precondition {
        std::optional<base::Uuid> uuid;
        std::string filePath;
        std::optional<JournalIdentity> identity;
        std::optional<std::string> sha256;

        friend bool operator==(const Precondition&, const Precondition&) = default;

        void encode(base::JsonWriter& writer) const;
        static Precondition decode(const PlanJsonValue& value);
    };

    // How a stopped change was settled: "action" (continue, keep, or a retired rollback
    // read from older records and written as keep), "reason", "automatic", "at".
    using Resolution = ChangeResolution;
    // A Bubble folder the change moves: "uuid", "oldPath", "newPath".
    using Fixup = PathFixup;

    // Cases in their declaration order; each one's text is its name. `rolledBack` and
    // `undone` are read from older records only.
    enum class Status { intent, running, completed, rolledBack, attention, undone, kept };

    static std::string_view rawValue(Status status);
    static std::optional<Status> statusFromRawValue(std::string_view text);
    // One of the seven names; dataCorrupted otherwise.
    static Status decodeStatus(const PlanJsonValue& value);

    std::optional<LibraryMove> libraryMove;
    std::optional<bool> migrationCheckpoint;
    std::optional<std::int64_t> sequence;
    std::int64_t schema = 1;
    base::Uuid id;
    ChangeKind kind = ChangeKind::move;
    std::string title;
    ChangeInitiator initiator = ChangeInitiator::user;
    PlanTime createdAt;
    PlanTime updatedAt;
    std::optional<PlanTime> finishedAt;
    Library library;
    std::vector<base::Uuid> subjects;
    std::vector<Precondition> preconditions;
    std::vector<ChangeStep> steps;
    Status status = Status::intent;
    std::int64_t cursor = 0;
    std::optional<std::int64_t> rollbackCursor;
    std::vector<Fixup> fixups;
    std::optional<ChangeAttention> attention;
    std::optional<Resolution> resolution;
    std::int64_t replanned = 0;
    std::optional<std::string> failure;
    std::optional<std::vector<std::string>> accessRoots;
    std::optional<std::string> legacyAdoptionFile;
    std::optional<std::string> legacyAdoptionHash;
    std::optional<std::vector<JournalRelocation>> relocations;
    std::optional<AIRunResult> aiRun;

    friend bool operator==(const ChangeRecord&, const ChangeRecord&) = default;

    // One object: the fifteen required keys always (empty lists as []), the optional ones
    // only when present; dates in whole seconds.
    void encode(base::JsonWriter& writer) const;
    // Required keys present, not null and of their type; optional keys missing or null read
    // as absent; names, UUIDs, dates and URLs must parse. Fails with DecodingError, or with
    // JournalError::invalidRecord for a step whose "op" contradicts its operation.
    static ChangeRecord decode(const PlanJsonValue& value);
};

}  // namespace velto::core
