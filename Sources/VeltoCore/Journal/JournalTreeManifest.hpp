#pragma once

// The expected content of a folder tree inside a change record: the `tree` of an identity,
// the `manifest` of a tree copy or tree removal. Still to come: reading a manifest from a
// tree on disk and matching one against the disk.
//
// An entry with a digest is a regular file of that size; one without is a folder (size 0).
// Paths are relative to the tree's root, components joined by "/"; "" is the root itself.
// Permissions are the mode masked with 0o777. A change plan's manifest has the same entries
// and the same JSON form; the two differ only in the rules `validate` applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

class PlanJsonValue;

struct JournalTreeManifest {
    struct Entry {
        std::string path;
        std::int64_t size = 0;
        std::optional<std::string> sha256;
        std::uint16_t permissions = 0;

        bool isDirectory() const { return !sha256.has_value(); }
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::vector<Entry> entries;

    // Entry by entry, in order: the same entries in another order are another manifest.
    friend bool operator==(const JournalTreeManifest&, const JournalTreeManifest&) = default;

    static constexpr const char* completeMarkerName = ".velto-complete";

    // Throws JournalError::invalidRecord unless the entries keep the shared rules
    // (`validateShape`), no path component is the completion marker's name and no
    // permissions exceed 0o777. The order after the root is not checked.
    void validate() const;

    // The compact JSON with sorted keys and "/" written as "\/": what a verified copy's
    // completion marker holds.
    std::string markerData() const;

    void encode(base::JsonWriter& writer) const;
    // "entries" required; each entry's "path", "size" and "permissions" required (0-65535),
    // "sha256" optional (null reads as absent). Unknown keys are ignored.
    static JournalTreeManifest decode(const PlanJsonValue& value);

    // The rules of every manifest, JournalError::invalidRecord otherwise: at least one entry,
    // the first the root folder; every other path a relative path of valid components (not
    // empty, ".", "..", no NUL), listed once, whose parent is a folder entry; every digest
    // in digest form.
    static void validateShape(const std::vector<Entry>& entries);
    // The JSON object {"entries":[…]} of any manifest's entries.
    static void encode(base::JsonWriter& writer, const std::vector<Entry>& entries);
    static std::vector<Entry> decodeEntries(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::JournalTreeManifest::Entry> {
    std::size_t operator()(const velto::core::JournalTreeManifest::Entry& entry) const;
};
template <>
struct std::hash<velto::core::JournalTreeManifest> {
    std::size_t operator()(const velto::core::JournalTreeManifest& manifest) const;
};
