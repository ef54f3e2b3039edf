#pragma once

// A fix-up ticket: the durable work order that says which old folder paths must be rewritten
// into which new ones, in which of the library's text files, and how far that work has come.
// One JSON file per ticket in the "fixups" folder of a library's journal folder, named by the
// ticket's record id and ".json".
//
// The file is pretty-printed with sorted keys, absent values left out. Only the first write
// of a change's ticket (`create`) writes "candidates" as null and "/" as "\/"; every later
// write leaves both out. Readers accept either, ignore keys they do not know (a rewrite
// drops them) and fail on a missing required key, a value of the wrong JSON type or a
// candidate status they do not know. Times at ticket level are ISO 8601 text in UTC with
// whole seconds and "Z", kept as the text read; candidate times are numbers of seconds since
// 2001-01-01T00:00:00Z.
//
// A ticket that cannot be decoded is never left where it stops the fix-up work of its whole
// folder: the readers that set damage aside rename it to "<name>.corrupt" beside itself
// (never deleted), log it and go on with the others.
//
// Tickets are plain values. Writes replace the file atomically, so a reader sees the old or
// the new content; callers serialise their own writes of one ticket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/PathDiagnostic.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

struct LibraryPathMapping;

struct PathFixupTicket {
    // One move the ticket rewrites; every key required.
    struct Pair {
        // The moved Bubble's identity in upper case (an alias ticket: the index's target key).
        std::string uuid;
        // Relative to the library root ("/"-joined) when inside it, else absolute.
        std::string oldPath;
        std::string newPath;
        // The known absolute spellings of the old place, and the one of the new place.
        std::vector<std::string> oldAbsolute;
        std::vector<std::string> newAbsolute;
        // Folders tied to the pair: the Bubble's new folder and its internal data folder.
        std::vector<std::string> scopes;

        void encode(base::JsonWriter& writer) const;
        static Pair decode(const PlanJsonValue& value);
    };

    // One file to visit.
    struct Candidate {
        // Stored as the case names; any other text makes the whole file unreadable.
        enum class Status { pending, fixed, unchanged, unresolved, skipped, failed };

        // A change record that rewrote the file: its id and when it finished.
        struct Repair {
            std::string id;
            PlanTime at;

            bool operator==(const Repair&) const = default;
            void encode(base::JsonWriter& writer) const;
            static Repair decode(const PlanJsonValue& value);
        };

        std::string path;
        Status status = Status::pending;
        // Visits put off, the candidate left pending for a later pass.
        std::int64_t attempts = 0;
        // The latest change record that rewrote the file.
        std::optional<std::string> recordID;
        // Old-path hits that the visit could not resolve.
        std::optional<std::vector<std::string>> unresolved;
        // The description of the error a visit failed with.
        std::optional<std::string> failure;
        // When the latest rewrite finished.
        std::optional<PlanTime> fixedAt;
        // The file's owner in the reference index, and the path the index recorded for it,
        // when the candidate was made from the index.
        std::optional<std::string> owner;
        std::optional<std::string> sourceBase;
        // Every change record that rewrote the file, oldest first.
        std::optional<std::vector<Repair>> repairs;

        bool operator==(const Candidate&) const = default;
        void encode(base::JsonWriter& writer) const;
        static Candidate decode(const PlanJsonValue& value);

        static std::string_view statusName(Status status);
        static std::optional<Status> statusNamed(std::string_view name);
    };

    // The ticket status values code compares with; the field itself is free text.
    static constexpr std::string_view pending = "pending";
    static constexpr std::string_view unresolved = "unresolved";
    static constexpr std::string_view done = "done";
    static constexpr std::string_view residual = "residual";

    std::string recordID;
    // ISO 8601: the change record's creation time, or the ticket's own.
    std::string createdAt;
    std::string status;
    std::vector<Pair> pairs;
    // Absent (or null in the file): not computed yet.
    std::optional<std::vector<Candidate>> candidates;
    // ISO 8601: the first time the ticket settled to a status other than "pending".
    std::optional<std::string> finishedAt;
    // True on alias tickets; false behaves as absent.
    std::optional<bool> incremental;
    // 1 once a verification started its supplementary repair pass.
    std::optional<std::int64_t> verificationPass;
    // ISO 8601: when the last verification recorded its findings.
    std::optional<std::string> verifiedAt;
    // The findings of the last finished verification.
    std::optional<std::vector<PathDiagnostic>> residuals;

    bool isIncremental() const { return incremental.value_or(false); }

    // "pending" while a candidate is pending; otherwise "unresolved" when a candidate is, else
    // "done", and then `finishedAt` set to `now` unless it is set already. Never removes
    // `finishedAt`.
    void settleStatus(PlanTime now);

    // --- Coding ------------------------------------------------------------------------------

    void encode(base::JsonWriter& writer) const;
    static PathFixupTicket decode(const PlanJsonValue& value);
    // The file's bytes: pretty, sorted keys, "/" as written, no line feed at the end.
    std::string encoded() const;
    // DecodingError for bytes that are no ticket, JSON syntax and size included.
    static PathFixupTicket decoded(std::string_view bytes);

    // A ticket-level time as written: "YYYY-MM-DDTHH:MM:SSZ".
    static std::string timeText(PlanTime time);
    // A ticket-level time read back; an offset in place of "Z" is accepted, a fraction of a
    // second is not. Nothing for any other text.
    static std::optional<PlanTime> parseTime(std::string_view text);
    // `createdAt` as a time; DecodingError (dataCorrupted, at "createdAt") when it is none.
    PlanTime creationTime() const;

    // --- Files -------------------------------------------------------------------------------

    // Writes the ticket to `to`: links on the path refused, the target checked writable, its
    // folder created with its parents, then replaced atomically with barrier durability, 0600
    // for a new file (an existing one keeps its bits). Storage failures are thrown as the
    // journal's errors of `to`; the earlier content stays on failure.
    void write(const std::filesystem::path& to,
               const storage::StorageEnvironment& environment) const;

    // A moved Bubble of a completed change: its identity and its folder before and after.
    struct Move {
        base::Uuid uuid;
        std::filesystem::path old;
        std::filesystem::path newURL;
    };
    // Files the ticket of the completed change `recordID` in the ticket folder `in` (which the
    // caller made): status "pending", one pair per move, "candidates" null, written with full
    // durability under a staging name no reader lists and renamed into place exclusively, so it
    // is only ever seen whole. False, with nothing written, when a ticket of that record exists
    // already or appears meanwhile. A link on the target's path is the journal's unsafe path
    // before anything is written; other failures leave no staging file behind.
    static bool create(
        const base::Uuid& recordID, PlanTime createdAt, std::span<const Move> moves,
        const std::filesystem::path& root,
        const std::function<std::filesystem::path(const base::Uuid&)>& bubbleDirectory,
        const std::filesystem::path& in, const storage::AtomicFile& files);

    // One ticket file read: shown to the running task's reading hook, links refused
    // (JournalError::unsafePath), read whole (JournalError::io for what cannot be read) and
    // decoded (DecodingError, a file too large for a ticket included).
    static PathFixupTicket read(const std::filesystem::path& url, storage::FileSystem& fs);

    // A ticket file and the ticket it holds.
    struct Entry;
    // The tickets of `urls` in processing order: by creation time, then the files' birth
    // times, then their names; the sort is stable. The first file that cannot be read, decoded
    // or dated ends the call with its error.
    static std::vector<Entry> readOrdered(std::span<const std::filesystem::path> urls,
                                          storage::FileSystem& fs);

    // A ticket file that could not be decoded, renamed aside.
    struct SetAside {
        std::filesystem::path url;
        std::filesystem::path movedTo;
        // Why it is no ticket.
        std::string reason;
    };
    // The tickets read, and what was set aside on the way.
    struct Reading;
    // `readOrdered`, with every item that is no ticket (a folder or other item that is not a
    // regular file, a file that is not JSON, not of the ticket's form or without a creation
    // time) renamed to "<name>.corrupt" beside it ("<name>-<UUID>.corrupt" when that name is
    // taken), logged under "PathFixup" and left out. Links (a link in a ticket's place
    // included: it is never renamed), unreadable files and a failed rename end the call.
    static Reading readOrderedSettingAside(std::span<const std::filesystem::path> urls,
                                           const storage::StorageEnvironment& environment);
    // The same for a whole ticket folder: its ".json" entries that are not hidden, links on
    // the folder's path refused; nothing when the folder does not exist. What the fix-up
    // worker reads its tickets with.
    static Reading readFolder(const std::filesystem::path& folder,
                              const storage::StorageEnvironment& environment);
    // The ticket files of `folder`: entries whose extension is exactly "json" and whose name
    // does not start with a dot, in the order of the folder's listing; nothing when the folder
    // does not exist. Links on the folder's path are JournalError::unsafePath, a listing
    // failure JournalError::io.
    static std::vector<std::filesystem::path> list(const std::filesystem::path& folder,
                                                   storage::FileSystem& fs);
    // Renames a damaged ticket file aside as "<name>.corrupt" (or "<name>-<UUID>.corrupt"
    // when that is taken) and logs it; answers where it went. Failures are the journal's.
    static std::filesystem::path setAside(const std::filesystem::path& url,
                                          const std::exception& damage,
                                          const storage::StorageEnvironment& environment);

    // --- Relocation ----------------------------------------------------------------------------

    // The ticket file `bytes` with every path moved by `mapping`; each pair's "oldAbsolute"
    // keeps the old spellings beside the new ones (sorted, once each), so the ticket still
    // recognises paths written before the move. Read strictly (the three ticket times must be
    // times) and always re-encoded pretty, sorted, with "\/" and a final line feed.
    // DecodingError for bytes that are no ticket; LibraryPathMapping::Collision as the
    // mapping's.
    static std::string relocated(std::string_view bytes, const LibraryPathMapping& mapping);
};

struct PathFixupTicket::Entry {
    std::filesystem::path url;
    PathFixupTicket ticket;
};

struct PathFixupTicket::Reading {
    std::vector<Entry> tickets;
    std::vector<SetAside> setAside;
};

// How much fix-up work a list of tickets holds.
struct PathFixupSummary {
    std::int64_t tickets = 0;
    std::int64_t pendingFiles = 0;
    std::int64_t fixedFiles = 0;
    std::int64_t unresolvedFiles = 0;
    std::int64_t unresolvedHits = 0;

    bool operator==(const PathFixupSummary&) const = default;

    // One more ticket: its "pending", "fixed" and "unresolved" candidates counted, and the
    // unresolved hits of all its candidates, whatever their status.
    void add(const PathFixupTicket& ticket);
    static PathFixupSummary of(std::span<const PathFixupTicket> tickets);
};

}  // namespace velto::core
