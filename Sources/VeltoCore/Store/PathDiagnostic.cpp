#include "VeltoCore/Store/PathDiagnostic.hpp"

#include <algorithm>

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

namespace {

int compareText(const std::string& a, const std::string& b) {
    return base::compareCanonically(a, b);
}

}  // namespace

std::vector<PathDiagnostic> PathDiagnostic::uniqueLocations(std::vector<PathDiagnostic> findings) {
    // One sort by (file, line, text, reason) puts each place's chosen finding first and the
    // places themselves in the order of the result.
    std::sort(findings.begin(), findings.end(),
              [](const PathDiagnostic& a, const PathDiagnostic& b) {
                  if (int order = compareText(a.file, b.file); order != 0) return order < 0;
                  if (a.line != b.line) return a.line < b.line;
                  if (int order = compareText(a.text, b.text); order != 0) return order < 0;
                  return compareText(a.reason, b.reason) < 0;
              });
    std::vector<PathDiagnostic> unique;
    for (PathDiagnostic& finding : findings) {
        // Places are told apart as the ordering sees them: file names equal after
        // composition are one file.
        if (!unique.empty() && unique.back().line == finding.line &&
            compareText(unique.back().file, finding.file) == 0) {
            continue;
        }
        unique.push_back(std::move(finding));
    }
    return unique;
}

void PathDiagnostic::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("file");
    writer.string(file);
    writer.key("line");
    writer.number(line);
    writer.key("reason");
    writer.string(reason);
    writer.key("text");
    writer.string(text);
    writer.endObject();
}

PathDiagnostic PathDiagnostic::decode(const PlanJsonValue& value) {
    value.object();
    return PathDiagnostic{
        .file = value.required("file").string(),
        .line = value.required("line").int64(),
        .text = value.required("text").string(),
        .reason = value.required("reason").string(),
    };
}

}  // namespace velto::core
