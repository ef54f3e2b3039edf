#pragma once

// The outcome of one health check of a library: its counts, and the findings about paths
// written in the library's documents and about failures met while checking.
//
// Stored as JSON, pretty with sorted keys; times as ISO 8601 in whole seconds (any other
// form, fractional seconds included, makes the file unreadable). Readers ignore keys they
// do not know; a missing required key or a value of the wrong type makes the whole file
// unreadable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/PathDiagnostic.hpp"

namespace velto::core {

struct LibraryHealthReport {
    struct Summary {
        PlanTime checkedAt;
        // "health-" + the UTC day of `checkedAt` + ".json": the full report beside it.
        std::string reportFile;
        std::int64_t files = 0;
        std::int64_t sampledFiles = 0;
        std::int64_t rebuiltFiles = 0;
        std::int64_t recoverableReferences = 0;
        std::int64_t missingReferences = 0;
        std::int64_t unresolved = 0;
        std::int64_t failedFixups = 0;
        std::int64_t skippedFixups = 0;
        std::int64_t pendingFixups = 0;
        std::int64_t residuals = 0;
        std::int64_t repairsLast7Days = 0;
        std::int64_t active = 0;
        std::int64_t attention = 0;
        std::int64_t history = 0;
        bool historyRetentionOK = true;
        std::int64_t errors = 0;
        // AI-run diagnostic events by kind; left out of the file when absent.
        std::optional<std::map<std::string, std::int64_t>> aiRunEvents;

        bool operator==(const Summary&) const = default;

        void encode(base::JsonWriter& writer) const;
        static Summary decode(const PlanJsonValue& value);
    };

    // A reference whose target no longer exists.
    struct Dangling {
        PathDiagnostic source;
        std::string target;
        bool recoverable = false;

        bool operator==(const Dangling&) const = default;

        void encode(base::JsonWriter& writer) const;
        static Dangling decode(const PlanJsonValue& value);
    };

    Summary summary;
    std::vector<Dangling> dangling;
    std::vector<PathDiagnostic> rebuilt;
    std::vector<PathDiagnostic> unresolved;
    std::vector<PathDiagnostic> residuals;
    std::vector<PathDiagnostic> errors;

    bool operator==(const LibraryHealthReport&) const = default;

    // The report file's name for a check at `checkedAt`: "health-YYYY-MM-DD.json", the day
    // in UTC.
    static std::string reportFileName(PlanTime checkedAt);

    void encode(base::JsonWriter& writer) const;
    static LibraryHealthReport decode(const PlanJsonValue& value);
};

}  // namespace velto::core
