#pragma once

// The identity a change record expects of the item at a path: a Bubble folder's marker
// UUID, the item's file-system generation, a folder tree's manifest or a regular file's
// digest. Still to come: reading an item's identity from disk and matching one against it.
//
// Every field is optional; the journal tests one criterion by priority (marker, tree,
// digest, generation), while equality compares every field. A change plan's identity has the
// same fields and JSON form and tests them in another order.

#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

class PlanJsonValue;

struct JournalIdentity {
    // Device, inode and birth time of the item itself (links not followed). Device numbers
    // are 64-bit.
    using Generation = storage::FileIdentity;

    std::optional<base::Uuid> marker;
    std::optional<Generation> generation;
    std::optional<JournalTreeManifest> tree;
    std::optional<std::string> sha256;

    friend bool operator==(const JournalIdentity&, const JournalIdentity&) = default;

    // The present keys among "marker" (upper-case UUID), "generation", "tree", "sha256".
    void encode(base::JsonWriter& writer) const;
    // Any combination of the four keys, null reading as absent; a marker in either case.
    static JournalIdentity decode(const PlanJsonValue& value);

    // The JSON object of an identity with these fields (`tree` the manifest's entries), for
    // every identity type that shares this form.
    static void encode(base::JsonWriter& writer, const std::optional<base::Uuid>& marker,
                       const std::optional<Generation>& generation,
                       const std::vector<JournalTreeManifest::Entry>* tree,
                       const std::optional<std::string>& sha256);

    // {"birthNanoseconds":…,"birthSeconds":…,"device":…,"inode":…}; all four required, each
    // an integer in its field's range.
    static void encodeGeneration(base::JsonWriter& writer, const Generation& generation);
    static Generation decodeGeneration(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::JournalIdentity> {
    std::size_t operator()(const velto::core::JournalIdentity& identity) const;
};
