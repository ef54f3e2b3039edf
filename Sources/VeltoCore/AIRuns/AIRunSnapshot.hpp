#pragma once

// What an agent run captured when it began, stored as the run's "manifest.json": where the
// run keeps its data, the folders it covers and one entry for every item found in them.
//
// JSON form: one object whose keys are the field names. UUIDs are written in upper case
// and read in either case; locations are file URLs ("file://" and the percent-encoded
// absolute path), read and written back as spelled, a folder's trailing "/" included.
// Absent optionals are left out; a missing optional key and a null read as absent; keys
// not listed here are ignored and not kept. Reading fails as a whole (DecodingError) on a
// missing required key, a wrong JSON type, an unknown kind text, a text that is no UUID or
// no file URL, an integer that does not fit its field or a number beyond a double's range.
// Writing fails (JsonError, before the text is whole) when `modified`, `changed` or
// `elapsed` is not finite, so a caller never stores a partial document.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

// How `createdAt` is written in the document that holds a snapshot: a manifest and every
// stand-alone document of these types take seconds since 2001-01-01T00:00:00Z with the
// fraction kept; a change record takes its own dates, ISO 8601 in whole seconds with "Z".
enum class AIRunDateForm { manifest, record };

struct AIRunSnapshot {
    // One item as the run's snapshot saw it, examined without following a final link.
    struct Entry {
        // Coded as text, in this order: "directory", "file", "symbolicLink", "other".
        enum class Kind { directory, file, symbolicLink, other };

        std::filesystem::path path;
        Kind kind = Kind::other;
        std::int64_t size = 0;
        // Seconds since 1970 with the nanoseconds as fraction.
        double modified = 0;
        // Device, inode, birth seconds and birth nanoseconds joined by ":".
        std::string identity;
        // The SHA-256 of a regular file's contents, or of a link's target text.
        std::optional<std::string> hash;
        // The permission bits (mode & 0777).
        std::uint16_t permissions = 0;
        // Where the file's clone lies, relative to the snapshot's `directory`.
        std::optional<std::string> clone;
        // Status change time, in the unit of `modified`.
        std::optional<double> changed;

        friend bool operator==(const Entry&, const Entry&) = default;

        static std::string_view kindText(Kind kind);
        // Nothing for any other text.
        static std::optional<Kind> kindNamed(std::string_view text);

        // Whether two entries of one item show the same content. Kind and permissions
        // always count, the size except for folders. A file without a hash on either side
        // counts as unchanged exactly when its modification time and identity are equal;
        // otherwise the hashes decide (both absent counts as equal). Path, clone and
        // change time never count.
        bool sameContent(const Entry& other) const;
        // Whether the item's status is unchanged, so its content need not be read again:
        // false unless both sides have `changed`; then kind, size, both times, identity
        // and permissions must be equal, times as exact values.
        bool sameStat(const Entry& other) const;

        void encode(base::JsonWriter& writer) const;
        static Entry decode(const PlanJsonValue& value);
    };

    base::Uuid id;
    // The library's root folder.
    std::filesystem::path library;
    base::Uuid bubble;
    // The run's folder: <store root>/<bubble lower>/runs/<run lower>.
    std::filesystem::path directory;
    // The run's scratch folder, "velto-run-" and the run id in upper case.
    std::filesystem::path temporaryDirectory;
    PlanTime createdAt;
    // The Bubble's own folder first, then the internal folders of the Bubble and of the
    // Bubbles nested in it, then every folder granted while the run was open.
    std::vector<std::filesystem::path> roots;
    std::vector<Entry> entries;
    // Seconds the capture took.
    double elapsed = 0;

    friend bool operator==(const AIRunSnapshot&, const AIRunSnapshot&) = default;

    // The roots after the first whose parent folder is the store root, three levels above
    // `directory`, both sides standardised and folded with `table`; in the order of `roots`.
    std::vector<std::filesystem::path> internalRoots() const;
    std::vector<std::filesystem::path> internalRoots(const storage::PathAliasTable& table) const;

    void encode(base::JsonWriter& writer, AIRunDateForm dates) const;
    static AIRunSnapshot decode(const PlanJsonValue& value, AIRunDateForm dates);

    // The manifest's text: compact, "/" escaped, dates of the manifest form.
    std::string manifestJson() const;
    // DecodingError for anything but a whole snapshot of the manifest form.
    static AIRunSnapshot fromManifest(std::string_view text);
};

}  // namespace velto::core
