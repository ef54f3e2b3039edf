#pragma once

// One finding about a place in a file: a reference whose target is gone, a path that could
// not be resolved, an old path left behind by a fix-up, a failure met while checking.
// Produced by the path references' verification and the library's health check, kept in the
// library's health reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

struct PathDiagnostic {
    std::string file;  // as its producer names it
    std::int64_t line = 0;
    std::string text;    // what was found there, e.g. the path literal as written
    std::string reason;  // the producer's explanation for the user

    bool operator==(const PathDiagnostic&) const = default;

    // One finding per (file, line): within a place the smallest by text, then reason; the
    // result ordered by file, then line. Text is compared by the Unicode scalar values of
    // its composed form, so the result does not depend on the input's order or spelling.
    static std::vector<PathDiagnostic> uniqueLocations(std::vector<PathDiagnostic> findings);

    // {"file","line","reason","text"}, every key required.
    void encode(base::JsonWriter& writer) const;
    static PathDiagnostic decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::PathDiagnostic> {
    std::size_t operator()(const velto::core::PathDiagnostic& finding) const noexcept {
        std::size_t seed = 0;
        velto::core::hashInto(seed, finding.file);
        velto::core::hashInto(seed, finding.line);
        velto::core::hashInto(seed, finding.text);
        velto::core::hashInto(seed, finding.reason);
        return seed;
    }
};
