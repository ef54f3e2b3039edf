#pragma once

// What must still hold at a path before a change acts: the item there is still the one
// the plan was made against (`identity`), or a regular file there still has a digest
// (`sha256`), or, with neither, that nothing is there. `uuid` ties it to a Bubble and takes
// no part in the test.

#include <filesystem>
#include <optional>
#include <string>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoCore/Journal/Plan/StoredPath.hpp"

namespace velto::core {

class PlanJsonValue;

struct PlanPrecondition {
    std::optional<base::Uuid> uuid;
    StoredPath path;
    std::optional<StepIdentity> identity;
    std::optional<std::string> sha256;

    friend bool operator==(const PlanPrecondition&, const PlanPrecondition&) = default;

    // Whether the precondition holds for the item at `url`, its resolved path, looked at
    // through `files`: with an identity, the item matches it (`sha256` is not looked at);
    // else with `sha256`, a regular file with that digest is there (permission bits do not
    // count); else nothing is there, not even a symbolic link.
    bool holds(storage::FileSystem& files, const std::filesystem::path& url,
               const StepIdentity::TreeMatcher& treeMatches) const;

    void encode(base::JsonWriter& writer) const;
    static PlanPrecondition decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::PlanPrecondition> {
    std::size_t operator()(const velto::core::PlanPrecondition& precondition) const;
};
