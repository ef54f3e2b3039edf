#pragma once

// Which candidate Bubble folders are empty, and since when: what the manage mode's empty
// suggestion needs. Repeated whenever the manage mode refreshes, so it caches nothing: one
// listing and one status read per candidate, no recursion.
//
// A folder is empty when it holds no visible entry (hidden dot names, such as the Bubble's
// own ".velto-id", do not count). It counts as empty since its creation (birth) time, else
// its modification time, else the distant past. Nothing is read through a symbolic link: a
// candidate reached through one, like a missing or unreadable folder, is left out rather
// than reported. A name stored in one Unicode spelling finds the folder spelled in another;
// a folder's parent holding two equivalent spellings of its name is ambiguous and left out.

#include <filesystem>
#include <unordered_map>
#include <vector>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Model/Bubble.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

struct ManageSuggestionProbe {
    using Date = base::Iso8601::TimePoint;
    using EmptyFolders = std::unordered_map<BubbleID, Date>;

    struct Candidate {
        BubbleID id;
        // The Bubble's folder.
        std::filesystem::path url;

        friend bool operator==(const Candidate& a, const Candidate& b);
    };

    // 0001-01-01 00:00:00 UTC: the date of an empty folder that has no date at all, old
    // enough for any age threshold.
    static const Date distantPast;

    // `scan` on a detached task of its own, awaited: the caller (the manage flow on the main
    // thread) does not block on the disk itself. Only the caller's gate lease and exclusive
    // access are carried over, so file work under them still counts as the caller's.
    static EmptyFolders emptyFolders(storage::FileSystem& files,
                                     const std::vector<Candidate>& candidates);

    // The empty candidates with their dates; a later candidate with the same id replaces an
    // earlier one. Never throws for a folder it cannot read.
    static EmptyFolders scan(storage::FileSystem& files, const std::vector<Candidate>& candidates);
};

}  // namespace velto::core
