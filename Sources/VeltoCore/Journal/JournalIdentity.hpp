#pragma once

// The identity a change record expects of the item at a path: a Bubble folder's marker
// UUID, the item's file-system generation, a folder tree's manifest or a regular file's
// digest.
//
// Every field is optional; the journal tests one criterion by priority (marker, tree,
// digest, generation), while equality compares every field. A change plan's identity has the
// same fields and JSON form and tests them in another order.
//
// Identities are read from disk and matched against it through descriptors (JournalItem):
// a symbolic link, at the item or on the way to it, is JournalError::unsafePath and is never
// followed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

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

    // The identity of the item at `url` now: a folder holding a ".velto-id" marker gives
    // only `marker`; anything else (a file, a folder without a marker) only `generation`.
    // Errors of `attributes` and of the marker reader (BubbleStoreError, base::FileError)
    // pass on.
    static JournalIdentity read(const std::filesystem::path& url, storage::FileSystem& files);

    // Whether the item at `url` is the one this identity describes, by the first field
    // present in the order marker, tree, sha256, generation: a folder whose marker holds
    // that UUID; a tree that is exactly the manifest's (JournalTreeManifest::check, not
    // partial); a regular file with that digest; the same device, inode and birth time.
    // Nothing there, and an identity with no field, never match; neither does an item of
    // the wrong kind (a file for a marker or tree, anything but a regular file for a digest).
    // A symbolic link at `url` is JournalError::unsafePath; errors of the marker reader, the
    // tree check and the hash pass on.
    bool matches(const std::filesystem::path& url, storage::FileSystem& files) const;

    // The status of the item at `url` itself. JournalError::unsafePath when it, or anything
    // on the way to it, is a symbolic link; ::io with the errno when it cannot be examined
    // (ENOENT when nothing is there).
    static storage::FileStatus attributes(const std::filesystem::path& url,
                                          storage::FileSystem& files);

    // A SHA-256 digest as 64 lower-case hexadecimal digits, two per byte, high nibble first.
    static std::string hex(std::span<const std::uint8_t, 32> digest);

    // Whether two occupied locations are one item under two spellings: the same folder,
    // names equal after case folding and normalisation, and the same device, inode and
    // birth time. Two hard links of one file are two names, not one item. Never fails: what
    // cannot be examined is not the same item.
    static bool sameItem(const std::filesystem::path& a, const std::filesystem::path& b,
                         storage::FileSystem& files);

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
