#pragma once

// The control files of the internal data package that store absolute paths, and their
// contents rewritten for a package (or a whole support folder) that moved: conversation
// records and logs of the Bubbles' history folders, agent-run manifests and results, the
// record journal's change records, path-reference files, fix-up tickets and other JSON
// files of the members. Nothing here writes: callers turn the new contents into writes,
// and only for the files whose contents change.
//
// Two modes. In package mode `from` and `to` are the old and new package folders and only
// places inside the five member folders move (the package's own files, such as its format
// marker, are never rewritten); in whole-support mode they are the old and new support
// folders and everything below them moves.
//
// Reading never follows a symbolic link and never blocks on a FIFO: folders are walked by
// descriptor, files read through the storage layer's link-refusing, non-blocking open and
// confirmed regular. Failures: a link on the way is JournalError::unsafePath, a folder or
// file that cannot be read JournalError::io (storage failures as the core maps them), bytes
// that are not the JSON a file must hold base::JsonError (or DecodingError for a record, a
// ticket or a reference file), two keys that become one JournalError::invalidRecord or
// LibraryPathMapping::Collision. The first failure ends the operation; there are no partial
// results.
//
// Stateless; runs on the caller's thread.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

class PackageRelocation {
public:
    // Where the journal folder a change record belongs to lies now, given where it lay in
    // the old layout; its stored contents are read from there.
    using JournalOnDisk = std::function<std::filesystem::path(const std::filesystem::path&)>;
    // The change record of the file being rewritten.
    using ReadRecord = std::function<ChangeRecord()>;

    // `aliases` folds the spellings of one place when paths are compared (the platform's
    // table by default; empty on this system).
    explicit PackageRelocation(storage::FileSystem& fs, const storage::PathAliasTable& aliases =
                                                            storage::PathAliasTable::platform())
        : fs_(&fs), aliases_(&aliases) {}

    // The control files of `member` in the package folder `package`, in visiting order (each
    // folder's entries ascending by name, depth first). In "bubbles" only the files directly
    // in a Bubble's "history" folder and a run folder's "manifest.json" and "result.json";
    // in the other members every file at any depth; in both only regular files whose
    // extension is "json" or "jsonl", and nothing inside "blobs", "snapshot" or a folder
    // whose name starts with "grant-". The member folder must exist.
    std::vector<std::filesystem::path> controlFiles(const std::filesystem::path& package,
                                                    std::string_view member) const;

    // One JSON document (any top-level value) with every string (object keys included)
    // that names a place inside a member folder of `from` moved to the same place below
    // `to`: compact, sorted keys, "/" unescaped, no final line feed. Nothing when no string
    // names such a place, so the caller keeps its bytes and their formatting.
    std::optional<std::string> rewrite(std::string_view bytes, const std::filesystem::path& from,
                                       const std::filesystem::path& to) const;

    // The new contents of the control file `file`, whose bytes are `bytes`; nothing when
    // they equal `bytes`. The file's place chooses the rewrite: a conversation file of a
    // history folder, a change record of a journal (read with `readRecord`, its stored
    // contents from `journalOnDisk` of its journal folder), a path-reference file, a fix-up
    // ticket, a JSON-lines log (line by line, a line that does not parse kept as it is), or
    // a JSON document. Only the names below `from` tell these apart, so the folders above
    // it may be named anything. An empty `journalOnDisk` keeps the folder; an empty
    // `readRecord` reads the record stored at `file`.
    //
    // A change record comes back in the form its journal writes (compact, sorted keys,
    // "\/"); in package mode a record of a library move keeps its relocation-dependent
    // parts as they were.
    std::optional<std::string> rewrite(std::string_view bytes, const std::filesystem::path& file,
                                       const std::filesystem::path& from,
                                       const std::filesystem::path& to, bool wholeSupport,
                                       const JournalOnDisk& journalOnDisk,
                                       const ReadRecord& readRecord) const;

    // Reads `file` and rewrites it in package mode, a change record read from the file.
    // (Named apart from the rewrite of bytes: a text would convert to either argument.)
    std::optional<std::string> rewriteFile(const std::filesystem::path& file,
                                           const std::filesystem::path& from,
                                           const std::filesystem::path& to) const;

    // The support folder's files outside the members that may name places inside them (the
    // window state, then the settings), rewritten where they stay when the members move.
    static constexpr std::array<std::string_view, 2> appStateFiles{"state.json", "settings.json"};

    // Whether the member folder `member` of `from` (the folder that held the members) has
    // still to move into the package `to`: false when `from` holds none. JournalError::conflict
    // when it cannot move: once the move is done (`migrated`) for the folder left in `from`,
    // before it for the package's folder of that name, so that nothing is ever merged. The
    // errors name those folders below `shownFrom` and `shownTo`: a dry run looks at folders
    // that have first to move into their place.
    bool memberToMove(std::string_view member, const std::filesystem::path& from,
                      const std::filesystem::path& to, bool migrated) const {
        return memberToMove(member, from, to, migrated, from, to);
    }
    bool memberToMove(std::string_view member, const std::filesystem::path& from,
                      const std::filesystem::path& to, bool migrated,
                      const std::filesystem::path& shownFrom,
                      const std::filesystem::path& shownTo) const;

    // Each control file of `member` in `from` whose package-mode rewrite for the move into
    // `to` changes it, with its new bytes, in listing order; the integrity store holds no
    // paths and has none. The member folder must exist. The first failure ends the walk.
    void rewriteMember(
        std::string_view member, const std::filesystem::path& from, const std::filesystem::path& to,
        const std::function<void(const std::filesystem::path&, std::string)>& changed) const;

    // The bytes of the window state or settings file `file`, nothing when it is missing.
    // The path is shown to the reading hook and must hold no symbolic link; failures are
    // the core's errors for the file.
    std::optional<std::string> readAppState(const std::filesystem::path& file) const;
    // Those bytes with their places inside the members of `from` moved below `to`, nothing
    // when nothing changes or when they are not JSON: then their paths cannot be told
    // apart and the file stays as it is.
    std::optional<std::string> rewriteAppState(std::string_view bytes,
                                               const std::filesystem::path& from,
                                               const std::filesystem::path& to) const;

    // The journal folder as it was: no move of it since.
    static std::filesystem::path sameJournal(const std::filesystem::path& journal) {
        return journal;
    }

    // The mapping of a mode: the five member folders in package mode, the one folder in
    // whole-support mode.
    LibraryPathMapping mapping(const std::filesystem::path& from, const std::filesystem::path& to,
                               bool wholeSupport) const;

private:
    std::string rewriteRecord(const std::filesystem::path& file, const std::filesystem::path& from,
                              const std::filesystem::path& to, bool wholeSupport,
                              const JournalOnDisk& journalOnDisk,
                              const ReadRecord& readRecord) const;

    storage::FileSystem* fs_;
    const storage::PathAliasTable* aliases_;
};

}  // namespace velto::core
