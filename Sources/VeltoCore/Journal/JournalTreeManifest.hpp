#pragma once

// The expected content of a folder tree inside a change record: the `tree` of an identity,
// the `manifest` of a tree copy or tree removal.
//
// An entry with a digest is a regular file of that size; one without is a folder (size 0).
// Paths are relative to the tree's root, components joined by "/"; "" is the root itself.
// Permissions are the mode masked with 0o777. A change plan's manifest has the same entries
// and the same JSON form; the two differ only in the rules `validate` applies and in how they
// are matched against a tree.
//
// A finished copy of a tree carries the completion marker ".velto-complete" in its root,
// holding exactly `markerData`, so that a finished copy can be told from an interrupted one
// and from a foreign folder. Trees are read and checked through descriptors (JournalItem):
// no symbolic link is ever followed, and a FIFO never stops a walk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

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

    // The manifest of the tree at `root`: the root first, then depth-first, each folder
    // before its contents and the entries of a folder in ascending order of their composed
    // names; hidden items included. Paths are spelled as on disk.
    //
    // JournalError::io when an item vanishes or cannot be examined, listed or read;
    // ::unsafePath for a symbolic link, device, FIFO or socket anywhere in the tree (and for a
    // link on the way to the root); ::conflict for an item named ".velto-complete" at any
    // depth, and for two canonically equivalent names in one folder. A root that is a regular
    // file gives a one-entry manifest of that file, which `validate` refuses.
    static JournalTreeManifest read(const std::filesystem::path& root, storage::FileSystem& files);

    // The SHA-256 of the regular file at `file`, as 64 lower-case hexadecimal digits, streamed
    // in 1 MiB reads. JournalError::unsafePath for a symbolic link at or on the way to `file`;
    // ::io(EINVAL) for anything but a regular file (a FIFO is never waited on); ::io with the
    // errno when nothing is there or it cannot be opened or read.
    static std::string hash(const std::filesystem::path& file, storage::FileSystem& files);

    // Whether the tree at `root` is this manifest's tree: with `partial` false, exactly its
    // items, with the same types, file sizes, contents and file permission bits (a folder's
    // may differ), plus at most a correct completion marker in the root; with `partial`
    // true, every item there is a correct item of the manifest, though some may be missing.
    // Nothing at `root` answers `partial`. Entries are found by their paths compared under
    // canonical equivalence; a file of the wrong size is never read.
    //
    // An extra item, a mismatch of type, size, digest or permission bits, and a completion
    // marker that is not a regular file holding exactly `markerData` answer false, as does an
    // empty manifest. JournalError::unsafePath for a symbolic link where the manifest names
    // an item and for a link as the marker; JournalError::io when an item cannot be examined,
    // listed or read.
    //
    // The files of a large tree are hashed on several threads (`Hashing::standard`), with the
    // same answer and the same error as one after another: a mismatch or an error is
    // reported for the first entry in walking order that has one. The file system is then
    // read from those threads at once.
    bool check(const std::filesystem::path& root, bool partial, storage::FileSystem& files) const;
    // The same for a root already reached.
    bool check(const JournalItem& root, bool partial) const;

    // How `check` hashes files: on up to `threads` threads at once when the manifest's files
    // come to at least `parallelFrom` bytes, else one after another on the caller's thread.
    struct Hashing {
        unsigned threads = 1;
        std::int64_t parallelFrom = 0;

        // Up to 4 threads (fewer on a smaller machine) from 64 MiB on: below that, or beyond
        // what the disk and the memory bus feed, more threads gain nothing.
        static Hashing standard();
    };
    bool check(const JournalItem& root, bool partial, const Hashing& hashing) const;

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
