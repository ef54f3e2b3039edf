#pragma once

// One change to a library written down as data before anything on disk is touched:
// kind, initiator, subjects, preconditions, ordered file steps and path fix-ups.
//
// Reading checks every JSON type but no rule across fields: a scope index beyond
// `scopes` reads as written and is refused when the path is resolved
// (`scopeFolder` never reads outside the list).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/AIRuns/AIRunResult.hpp"
#include "VeltoCore/Journal/ChangeKind.hpp"
#include "VeltoCore/Journal/Plan/LegacyOrigin.hpp"
#include "VeltoCore/Journal/Plan/PathFixup.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Journal/Plan/PlanPrecondition.hpp"
#include "VeltoCore/Journal/Plan/PlanStep.hpp"
#include "VeltoCore/Journal/Plan/StepStatus.hpp"
#include "VeltoCore/Library/LibraryMove.hpp"

namespace velto::core {

struct ChangePlan {
    base::Uuid id;
    ChangeKind kind = ChangeKind::move;
    std::string title;
    ChangeInitiator initiator = ChangeInitiator::user;
    PlanTime createdAt;
    std::vector<std::filesystem::path> scopes;
    std::vector<base::Uuid> subjects;
    std::vector<PlanPrecondition> preconditions;
    std::vector<PlanStep> steps;
    std::vector<PathFixup> fixups;
    std::optional<LibraryMove> libraryMove;
    std::optional<AIRunResult> aiRun;
    std::optional<LegacyOrigin> legacy;
    std::optional<LegacyAdoptionFile> retiresLegacyAdoption;
    std::optional<ChangeResolution> noticeOnly;

    ChangePlan() = default;
    // A plan as a builder begins it: the given subjects without repeats (first naming
    // kept), everything else empty or absent.
    ChangePlan(base::Uuid id, ChangeKind kind, std::string title, ChangeInitiator initiator,
               PlanTime createdAt, const std::vector<base::Uuid>& subjects = {});

    // The folder that a `scope` base names; JournalError::unsafePath(`fallback`) when the
    // index lies outside `scopes`.
    const std::filesystem::path& scopeFolder(std::int64_t index,
                                             const std::filesystem::path& fallback) const;

    // Scopes are written as they were declared or read (a trailing "/" kept, none added).
    void encode(base::JsonWriter& writer) const;
    static ChangePlan decode(const PlanJsonValue& value);

    // The plan's JSON text: compact, keys sorted, "\/".
    std::string encode() const;
    // Fails with DecodingError (with the path to the failing value), or with
    // StorageError::invalidRelativePath for a stored path that breaks its rules.
    static ChangePlan decode(std::string_view text);
};

}  // namespace velto::core
