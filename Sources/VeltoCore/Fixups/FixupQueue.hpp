#pragma once

// One folder of fix-up tickets seen as a queue: its ticket files, the tickets oldest first,
// and the writing of a ticket. A plain value; callers serialise their use of one folder.

#include <filesystem>
#include <vector>

#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class FixupQueue {
public:
    // `directory`: the ticket folder; `environment`: what every read and write goes through.
    FixupQueue(std::filesystem::path directory, storage::StorageEnvironment environment);

    const std::filesystem::path& directory() const { return directory_; }
    const storage::StorageEnvironment& environment() const { return environment_; }

    // The ticket files: entries whose extension is exactly "json" and whose name does not
    // start with a dot, in the order of the folder's listing. None when the folder does not
    // exist; a link on its path is JournalError::unsafePath.
    std::vector<std::filesystem::path> listTickets() const;
    // Every ticket of `listTickets`, oldest creation time first, ties by file name. A file that
    // is no ticket is set aside as "<name>.corrupt" and reported, never stopping the others;
    // a link, an unreadable file or a failed rename ends the call.
    PathFixupTicket::Reading readTickets() const;
    // The tickets of `readTickets`.
    std::vector<PathFixupTicket::Entry> orderedTickets() const;
    // Writes `ticket` to `url` (normally the folder's "<recordID>.json"): the folder itself is
    // created when missing (its parent is not), a new file is written with full durability, an
    // existing one replaced with barrier durability, 0600 for a new file. A link on the path
    // and storage failures are the core's errors of `url`; the earlier content stays.
    void writeTicket(const PathFixupTicket& ticket, const std::filesystem::path& url) const;

private:
    std::filesystem::path directory_;
    storage::StorageEnvironment environment_;
};

}  // namespace velto::core
