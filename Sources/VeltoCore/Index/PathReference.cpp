#include "VeltoCore/Index/PathReference.hpp"

#include <array>

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 6> kStyleRawValues = {
    "absolute", "home", "fileURL", "libraryRelative", "fileRelative", "variable"};

}  // namespace

std::string canonicalReferencePath(std::string_view path, const storage::PathAliasTable& table) {
    std::string folded = storage::PathAlias::canonical(path, table);
    if (base::isAscii(folded)) return folded;
    return base::normalizeNFC(folded);
}

bool isCanonicalReferencePath(std::string_view path, const storage::PathAliasTable& table) {
    return canonicalReferencePath(path, table) == path;
}

std::string pathReferenceTargetKey(const base::Uuid& uuid) {
    return uuid.uuidString();
}

bool isPathReferenceTargetKey(std::string_view key) {
    return base::Uuid::parse(key).has_value();
}

std::string_view PathReference::rawValue(Style style) {
    return kStyleRawValues[static_cast<std::size_t>(style)];
}

std::optional<PathReference::Style> PathReference::styleNamed(std::string_view rawValue) {
    for (std::size_t i = 0; i < kStyleRawValues.size(); ++i) {
        if (kStyleRawValues[i] == rawValue) return static_cast<Style>(i);
    }
    return std::nullopt;
}

PathReferenceSummary PathReferenceSummary::of(const PathReferenceSnapshot& snapshot) {
    PathReferenceSummary summary;
    summary.files = static_cast<std::int64_t>(snapshot.files.size());
    for (const auto& [path, file] : snapshot.files) {
        summary.references += static_cast<std::int64_t>(file.references.size());
        summary.unresolved += static_cast<std::int64_t>(file.unresolved.size());
    }
    return summary;
}

}  // namespace velto::core
