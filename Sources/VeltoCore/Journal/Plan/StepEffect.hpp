#pragma once

// What one executed step did to the disk, in absolute paths. Effects live only in memory:
// they tell the integrity baselines and the index's own-write ledger about the
// application's own writes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace velto::core {

struct PlanStep;
class StoredPath;

struct StepEffect {
    // Cases in their declaration order.
    struct Wrote {
        std::filesystem::path url;
        std::optional<std::string> sha256;
    };
    struct Moved {
        std::filesystem::path from;
        std::filesystem::path to;
    };
    struct CopiedTree {
        std::filesystem::path to;
    };
    struct Removed {
        std::filesystem::path url;
    };
    struct DirectoryChanged {
        std::filesystem::path url;
    };
    using Value = std::variant<Wrote, Moved, CopiedTree, Removed, DirectoryChanged>;

    Value value;

    using Resolver = std::function<std::filesystem::path(const StoredPath&)>;
    // The effect of running `step`, its stored paths turned into locations by `resolve`
    // (whose errors pass through). A move or copy without a destination fails with
    // JournalError::invalidRecord.
    static StepEffect of(const PlanStep& step, const Resolver& resolve);
};

}  // namespace velto::core
