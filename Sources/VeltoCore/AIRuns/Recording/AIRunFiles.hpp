#pragma once

// The examination of one item into an agent-run snapshot entry. Still to grow: the rest of
// the agent-run recorder's file work.
//
// An item is examined through its folder's descriptor, reached without following any
// symbolic link, and never through a final link: a link is an item of its own. A regular
// file is hashed through a descriptor opened on that same name without following a link and
// without blocking, and confirmed to be a regular file first, so a FIFO is never read.

#include <filesystem>
#include <optional>

#include "VeltoCore/AIRuns/AIRunSnapshot.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class AIRunFiles {
public:
    // The entry of the item at `url`; nothing when it does not exist (ENOENT, ENOTDIR).
    // JournalError::io (the URL and the errno) when it cannot be examined, a link on the way
    // to it included (ELOOP). With `hashContents`, a regular file carries the SHA-256 of its
    // contents (read failures as StorageFiles::hash); a link always carries the SHA-256 of its
    // target text; nothing else carries a hash. A regular file's entry describes the very
    // file that was hashed. `identity` is the item's FileIdentity in its JSON form and
    // `changed` its status change time (seconds since 1970); no clone is recorded.
    static std::optional<AIRunSnapshot::Entry> entry(storage::FileSystem& fs,
                                                     const std::filesystem::path& url,
                                                     bool hashContents);
    // The same from a status record already read.
    static AIRunSnapshot::Entry entry(storage::FileSystem& fs, const std::filesystem::path& url,
                                      const storage::FileStatus& info, bool hashContents);
};

}  // namespace velto::core
