#pragma once

// The agent's SQLite databases ("opencode.db") in a support folder that moves: their rows
// store absolute paths of the folders the agent worked in, and JSON documents that mention
// paths. For each database the relocation plans a replacement of the file by a copy with the
// paths mapped to the new folder, and the removal of its write-ahead-log side files.
//
// The live database is only read. The copy is made with SQLite's online backup into a
// scratch file beside it, which reads through SQLite and so takes the committed frames of a
// write-ahead log too, and the paths are rewritten there in one transaction. The scratch
// file is removed again before a plan is returned, in success and failure alike; one left
// by an interrupted run is removed before the next copy. Planning takes no lock and sets no
// busy timeout: a database another process holds locked fails at once.
//
// Static, synchronous operations without state; file access goes through the environment's
// file system, apart from SQLite's own reading and writing of the database files.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Error.hpp"
#include "VeltoCore/Identity/IdentityRelocation.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class IdentityDatabaseRelocation {
public:
    // A database could not be opened, copied, switched to a single file, read or updated.
    // It carries no text for the user; the description is for logs.
    class Failure : public base::Error {
    public:
        enum class Kind { database };

        static Failure database(std::string detail = {});

        Kind kind() const { return kind_; }

        friend bool operator==(const Failure& a, const Failure& b) { return a.kind_ == b.kind_; }

    private:
        Failure(Kind kind, std::string description);
        Kind kind_;
    };

    static constexpr std::string_view databaseName = "opencode.db";
    // Appended as a path extension to the database's name for the scratch copy.
    static constexpr std::string_view scratchExtension = "identity-tmp";
    // Where databases are searched, below the support folder, in this order: the agent's
    // profiles, then the internal folders in the old place and in the package.
    static std::array<std::filesystem::path, 3> searchRoots();
    // Entries never descended into.
    static constexpr std::array<std::string_view, 4> excludedNames = {"snapshot", "node_modules",
                                                                      "cache", "blobs"};
    // The tables whose path columns are rewritten, in this order.
    static constexpr std::array<std::string_view, 5> tables = {"project", "project_directory",
                                                               "session", "message", "part"};
    // Keys whose string values in a JSON document are paths.
    static constexpr std::array<std::string_view, 10> pathKeys = {
        "path",     "directory", "worktree", "cwd", "root",
        "filePath", "file_path", "url",      "uri", "attachments"};

    // Every database edit for a move of the support folder `from` to `to`: each regular file
    // named "opencode.db" below the search roots whose path below `from` passes through an
    // "engine-state" or "profiles" folder. Symbolic links and excluded names are not
    // descended into.
    static std::vector<IdentityRelocation::Edit> edits(
        const std::filesystem::path& from, const std::filesystem::path& to,
        const storage::StorageEnvironment& environment);

    // The edits of one database: none when no stored path changes; otherwise the replacement
    // of the database file by the relocated copy ("remove" false), then the removal of its
    // "-wal" and "-shm" files where they exist ("remove" true). The live file and its "-wal"
    // must still hold what they held before the copy was made (JournalError::conflict).
    static std::vector<IdentityRelocation::Edit> relocate(
        const std::filesystem::path& database, const std::filesystem::path& from,
        const std::filesystem::path& to, const storage::StorageEnvironment& environment);

    // Copies `database` into the new single-file database `scratch` and maps the path columns
    // there; whether any row changed. Failure::database for any SQLite failure.
    static bool snapshot(const std::filesystem::path& database,
                         const std::filesystem::path& scratch, const LibraryPathMapping& mapping);

    // The JSON text with the strings under the path keys mapped, at any depth (inside arrays
    // under such a key too); object keys and other strings are never mapped. The same text
    // when nothing changes, otherwise pretty-printed with sorted keys and a final line feed.
    // base::JsonError when the text is not JSON.
    static std::string structuredJSON(std::string_view text, const LibraryPathMapping& mapping);

    // The scratch copy of `database` (its name with the scratch extension appended).
    static std::filesystem::path scratchOf(const std::filesystem::path& database);
};

}  // namespace velto::core
