#pragma once

// The entries of a folder tree: the root (empty path) first, then depth-first with each
// folder before its contents and the items of a folder in ascending path order. A folder
// has no digest and size 0; a regular file has its size and SHA-256. Permissions are the
// mode masked with 0o777.
//
// A verified copy of a tree carries the manifest's marker data in the completion marker
// ".velto-complete" at its top; the marker's expected digest is taken from the same
// bytes, so `markerData` is byte-for-byte deterministic.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

class PlanFiles;
class PlanJsonValue;

struct TreeManifest {
    using Entry = JournalTreeManifest::Entry;

    std::vector<Entry> entries;

    friend bool operator==(const TreeManifest&, const TreeManifest&) = default;

    static constexpr const char* completeMarkerName = JournalTreeManifest::completeMarkerName;

    // Throws JournalError::invalidRecord unless the entries keep the rules of every manifest
    // (JournalTreeManifest::validateShape), sizes are not negative and folders have size 0.
    void validate() const;

    // The compact JSON with sorted keys: {"entries":[{"path":…,"permissions":…,
    // "sha256":…,"size":…},…]} with "/" written as "\/".
    std::string markerData() const;

    // Walking a tree on disk through the file system of `files`, each item reached through
    // its folder's descriptor (JournalItem). A symbolic link, or an item that is neither
    // folder nor regular file, is JournalError::unsafePath (a link at the root as well), an
    // item that vanishes during the walk JournalError::conflict, a folder that cannot be
    // listed EditorError::io. Outside a source, a regular file ".velto-complete" directly
    // in the root is left out; below the root that name is JournalError::conflict.

    // The manifest of the folder at `url`, read as a copy source: no ".velto-complete"
    // anywhere (JournalError::conflict). Nothing there: conflict; no folder: unsafePath.
    static TreeManifest read(const PlanFiles& files, const std::filesystem::path& url);
    // Whether the folder at `url` holds exactly these entries, compared as sets (false when
    // it is missing or no folder).
    bool matches(const PlanFiles& files, const std::filesystem::path& url) const;
    // Whether every item of the folder at `url` is one of these entries (true when
    // nothing is there).
    bool isSuperset(const PlanFiles& files, const std::filesystem::path& url) const;
    // `matches` in the form identities and preconditions take; `files` must outlive it.
    static std::function<bool(const std::filesystem::path&, const TreeManifest&)> matcher(
        const PlanFiles& files);

    void encode(base::JsonWriter& writer) const;
    static TreeManifest decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::TreeManifest> {
    std::size_t operator()(const velto::core::TreeManifest& manifest) const;
};
