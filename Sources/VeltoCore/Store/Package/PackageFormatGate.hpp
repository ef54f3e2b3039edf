#pragma once

// The internal data package's format marker, checked before any writer touches the package.
//
// Writers of the package belong to writer generations (the running application's record
// journal writes as generation 1). "format.json" in the package names the schema its files
// follow and the lowest generation that may still write them; ".migration-v1.json" marks
// the finished move of older data into the package. A package without "format.json" is
// accepted by every generation. The marker only ever rises: establishing it never lowers
// `minimumWriter`, so a package raised by a newer writer stops every older one, with a
// message that names the field and both numbers.
//
// The gate keeps no state and takes no lock: every call reads the files anew. Callers
// create or raise the marker only while they hold the package's writer locks
// (PackageWriterLocks); otherwise they establish only a marker that already names their
// generation, which writes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::core {

struct PackageFormatGate {
    PackageFormatGate() = delete;

    // "format.json": its schema and the lowest writer generation allowed to write.
    struct Format {
        std::int64_t schema = 0;
        std::int64_t minimumWriter = 0;
        friend bool operator==(const Format&, const Format&) = default;
    };
    // A checked "format.json": its record and its bytes as read.
    struct Checked {
        Format format;
        std::string bytes;
        friend bool operator==(const Checked&, const Checked&) = default;
    };

    static constexpr const char* formatFileName = "format.json";
    static constexpr const char* migrationFileName = ".migration-v1.json";
    static constexpr std::int64_t supportedSchema = 1;
    static constexpr std::int64_t supportedMigrationVersion = 1;
    static constexpr std::int64_t lowestWriter = 1;

    // Whether an item (of any kind; a final link is not followed) is at `url`. The path is
    // shown to the running task's reading hook first. JournalError::unsafePath when a
    // symbolic link lies on the path; JournalError::io (the path, the errno) when the item's
    // status cannot be read for any reason but its absence.
    static bool isPresent(storage::FileSystem& fs, const std::filesystem::path& url);
    // The same, with the item's status when it is present.
    static std::optional<storage::FileStatus> presentStatus(storage::FileSystem& fs,
                                                            const std::filesystem::path& url);

    // Checks the package for `writer`: the migration marker, when present, must have
    // version 1; then "format.json", when present, must have schema 1 and a minimumWriter
    // from 1 up to `writer`. Answers the marker and its bytes, or nothing without one.
    // PackageFormatError::requiresNewerApp (the package, the field "migration.version",
    // "schema" or "minimumWriter", the value found, the value supported) for a newer
    // package, checked before the rest of the marker is read, so that a marker of a newer
    // schema reports the need for a newer Velto whatever else it holds;
    // PackageFormatError::damagedFile (the marker file) for a marker that is not such a
    // record (not a JSON object, a field missing or not an integer, schema or minimumWriter
    // below 1); the errors of `isPresent`; JournalError for a marker that cannot be read.
    static std::optional<Checked> checkedFormat(storage::FileSystem& fs,
                                                const std::filesystem::path& package,
                                                std::int64_t writer);

    // Makes "format.json" name `writer`: written new as exactly
    // {"minimumWriter":<writer>,"schema":1}, or raised from a lower generation keeping every
    // other key and value it holds (written back compact, keys sorted, "/" unescaped).
    // Answers the receipt of the write, or nothing when the marker already names `writer`
    // (nothing is written then). The package folder is created when missing; the file is
    // written atomically, fully synced, for its owner alone. Fails as `checkedFormat` for
    // `writer` before anything is written; a failed write is a core error about
    // "format.json" and leaves the previous file in place.
    static std::optional<storage::WriteReceipt> establish(
        const std::filesystem::path& package, std::int64_t writer,
        const storage::StorageEnvironment& environment);
};

}  // namespace velto::core
