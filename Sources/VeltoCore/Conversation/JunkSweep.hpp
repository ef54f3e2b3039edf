#pragma once

// The junk sweep's vocabulary and rules: the kinds of junk, what a sweep must keep, the items it
// removed and its report with their JSON form, and the predicates that decide emptiness. The
// predicates read through the given file system and never fail: whatever cannot be read counts
// as not empty or not blank, so nothing uncertain is ever removed.
//
// Still to grow: the keep set's filling from the saved window state and the history sweep.
//
// Folders are examined through descriptors, each entry relative to its folder and never through
// a symbolic link. An examination can keep what it saw (`Examined`), so that a removal after it
// unlinks exactly the entries that were judged and nothing that appeared meanwhile.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Conversation/SessionEvent.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

struct JunkSweep {
    using Date = base::Iso8601::TimePoint;

    enum class Kind { emptySession, emptyHistory, blankBoard };

    struct Item {
        Kind kind = Kind::emptySession;
        std::string path;
        std::string reason;
        friend bool operator==(const Item&, const Item&) = default;
    };

    struct Report {
        Date at{};
        std::vector<Item> removed;
        std::vector<std::string> errors;
        friend bool operator==(const Report&, const Report&) = default;

        // {"at": ISO 8601, "errors": [...], "removed": [{"kind", "path", "reason"}]}.
        base::JsonNode json() const;
        // Every key required; base::JsonError otherwise.
        static Report decode(const base::JsonNode& node);
    };

    struct Keep {
        std::set<base::Uuid> sessions;
        std::unordered_set<BubbleID> bubbles;
        std::vector<std::string> references;
        Date now{};
        double sessionAge = 3600;
        double boardAge = 86400;

        // Whether a reference text holds the file's last path component or its whole path
        // (case-sensitive).
        bool mentions(const std::filesystem::path& url) const;
    };

    // What an examination saw of one entry: a folder with the entries it judged, or a file.
    struct Examined {
        std::string name;
        bool folder = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        struct timespec modified {};
        std::vector<Examined> entries;
    };

    using Allowed = std::function<bool(const std::filesystem::path&)>;

    static const char* name(Kind kind);
    static std::optional<Kind> kind(std::string_view name);

    // The events of a log: lines split at line feeds, lines of spaces and carriage returns
    // alone skipped; nothing at all when any other line is no entry.
    static std::optional<std::vector<SessionEvent>> events(std::string_view jsonl);
    // Whether every event is the application's own words: an assistant text, a status or a
    // notice (true for none).
    static bool onlyVeltoWords(const std::vector<SessionEvent>& events);

    // Whether the folder holds nothing that counts: every entry, hidden ones included, apart
    // from ".DS_Store", is a folder that holds nothing or a file `allowed` accepts. An entry
    // that cannot be examined, or a symbolic link, answers false. A folder that cannot be
    // listed answers true only when nothing exists at its path.
    static bool holdsNothing(storage::FileSystem& fs, const std::filesystem::path& folder,
                             const Allowed& allowed = {});
    // The same for the entry `name` of the folder open as `parentFd` (`folder` is its path),
    // keeping in `examined`, when the answer is true, what was judged (empty for a folder
    // that does not exist).
    static bool holdsNothingAt(storage::FileSystem& fs, int parentFd, const std::string& name,
                               const std::filesystem::path& folder, const Allowed& allowed,
                               Examined* examined);

    // The item's modification time, or the keep set's `now` when it cannot be read.
    static Date modified(storage::FileSystem& fs, const std::filesystem::path& url,
                         const Keep& keep);
    // Whether the file is a board that was never edited and that the keep set does not
    // protect (see the rules in the implementation).
    static bool isBlankBoard(storage::FileSystem& fs, const std::filesystem::path& url,
                             const Keep& keep, bool ignoringAge);
    // The same for the entry `name` of the folder open as `folderFd`; `examined`, when given,
    // receives the file as judged.
    static bool isBlankBoardAt(storage::FileSystem& fs, int folderFd, const std::string& name,
                               const std::filesystem::path& url, const Keep& keep, bool ignoringAge,
                               Examined* examined = nullptr);
};

// What drives a sweep of one library and records its report.
class JunkSweeping {
public:
    virtual ~JunkSweeping() = default;
    virtual JunkSweep::Report sweep(const std::filesystem::path& library, const LibraryTree& tree,
                                    const JunkSweep::Keep& keep) = 0;
    virtual void record(const JunkSweep::Report& report, const std::filesystem::path& library) = 0;
};

}  // namespace velto::core
