#pragma once

// The stored paths of the test edition's support folder are rewritten before the folder
// moves, as whole-file edits planned from its contents. An edit remembers the content its
// file had when planned, so applying it refuses a file that changed since, and an edit that
// already took effect is recognised by the new content and left alone: applying the plan
// again after an interruption does no harm.
//
// Planning only reads: every entry is reached through descriptors, a symbolic link met on
// the way is refused (JournalError::unsafePath), never followed, and only regular files are
// opened, so a FIFO put in a control file's place is never waited on. A folder holding a
// name that is not UTF-8 or two canonically equivalent names is refused with the journal's
// errors (unsafePath, conflict): the plan could not tell which file an edit names.
// Which rewrite a file gets is told only by the names below the support folder, so the
// folders above it may be named anything.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class PlanJsonValue;
struct LibraryPathMapping;

struct IdentityRelocation {
    // One whole-file edit of the plan.
    struct Edit {
        // The file below the support folder, components joined by "/".
        std::string relative;
        // SHA-256 of the file's content when planned (64 lowercase hex characters).
        std::string before;
        // The whole new content, as bytes; empty for a removal. Held as a string so that a
        // database copy read from disk becomes an edit without being copied again.
        std::string data;
        // The file's permission bits when planned; a written file gets exactly these.
        std::uint16_t permissions = 0;
        // Present only for the database edits: true for a side file that is removed.
        std::optional<bool> remove;

        friend bool operator==(const Edit&, const Edit&) = default;

        bool removes() const { return remove.value_or(false); }

        // Keys in the order "relative", "before", "data" (Base64), "permissions", then
        // "remove" only when present. The writer's options decide the rest of the form.
        void encode(base::JsonWriter& writer) const;
        // DecodingError for a missing key, a wrong type, data that is not canonical Base64 or
        // permissions beyond 16 bits.
        static Edit decode(const PlanJsonValue& value);
        // The form the plan file keeps: compact, keys in the order above, "/" written "\/".
        std::string json() const;

        // The edit's file below `folder`. `relative` must name a path below it exactly as
        // written: an empty text, a leading "/", a "." or ".." component and an empty component
        // (a doubled or trailing "/") are refused with JournalError::invalidRecord. The path is
        // shown to the reading hook and must hold no symbolic link (JournalError::unsafePath).
        std::filesystem::path file(const std::filesystem::path& folder,
                                   storage::FileSystem& fileSystem) const;

        // Where applying the edit to its file `url` (from `file`) stands: false while the file
        // holds `before` (still to apply), true once the edit took effect (the file holds the
        // content whose SHA-256 is `after`, or a file to remove is gone). JournalError::conflict
        // for a file holding neither; storage failures, a missing file to write among them,
        // are the core's errors for the file.
        bool applied(const std::filesystem::path& url, storage::FileSystem& fileSystem,
                     std::string_view after) const;

        // Applies the edit to its file below `folder`. A write: a file already holding `data`
        // is left as it is; one holding neither `before` nor `data` is JournalError::conflict;
        // otherwise `data` replaces it atomically with full durability and `permissions`. A
        // removal: a missing file is done already; one not holding `before` is a conflict;
        // otherwise it is unlinked and its folder synced. Storage failures are the core's
        // errors for the file.
        void apply(const std::filesystem::path& folder,
                   const storage::StorageEnvironment& environment) const;
    };

    // Every edit for a move of the support folder `from` (which still holds the data) to
    // `to`: the agent databases' edits, then one edit for each control file whose stored
    // paths name `from`, and the change records whose expectations of edited files move to
    // their new contents. Sorted by `relative`, each once (JournalError::invalidRecord for two
    // edits of one file). Writes no stored file.
    static std::vector<Edit> plan(const std::filesystem::path& from,
                                  const std::filesystem::path& to,
                                  const storage::StorageEnvironment& environment);

    // `edits` in plan order: ascending by `relative` in plain text order, stable.
    // JournalError::invalidRecord when two edits name one file: applying both could not
    // leave the file as either planned.
    static std::vector<Edit> ordered(std::vector<Edit> edits);

    // The new content of the control file `file` below `from`, or nothing when there is
    // nothing to write: scripts as text, the agent's state files by their path keys, JSON-lines
    // logs line by line (a line that does not parse stays as it is), everything else as the
    // package relocation rewrites it for a whole support folder.
    static std::optional<std::string> rewrite(std::string_view bytes,
                                              const std::filesystem::path& file,
                                              const std::filesystem::path& from,
                                              const std::filesystem::path& to,
                                              storage::FileSystem& fileSystem);

    // The dry run of one package member of the support folder `from` through two moves in a
    // row: the identity move to `via`, then the package migration from `via` into the package
    // `to`. Each of the member's control files is rewritten for both and the results dropped;
    // the first failure is thrown. Everything still lies below `from`, so the second rewrite
    // reads journal folders and records there. The member folder must exist.
    static void preflightMember(std::string_view member, const std::filesystem::path& from,
                                const std::filesystem::path& via, const std::filesystem::path& to,
                                storage::FileSystem& fileSystem);

private:
    // The control files of the support folder `root`, ascending by path.
    static std::vector<std::filesystem::path> controlFiles(const std::filesystem::path& root,
                                                           storage::FileSystem& fileSystem);
    // The text with the old folder's path replaced where "/" or a quote follows it; nothing
    // when the bytes are not UTF-8 or nothing changes.
    static std::optional<std::string> script(std::string_view bytes,
                                             const std::filesystem::path& from,
                                             const std::filesystem::path& to);
    static std::optional<std::string> jsonLines(std::string_view bytes,
                                                const LibraryPathMapping& mapping);
};

}  // namespace velto::core
