#pragma once

// The record counts of a library's change journal, as the support report shows them, and the
// port through which the report asks for them (the Bubble store answers it).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

struct JournalStatus {
    using Time = std::chrono::sys_time<std::chrono::microseconds>;

    struct Counts {
        std::int64_t json = 0;     // record files, "*.json"
        std::int64_t corrupt = 0;  // files set aside, "*.corrupt"

        friend bool operator==(const Counts&, const Counts&) = default;
    };

    Counts active;
    Counts attention;
    Counts history;
    // When the oldest record of "active" was last modified.
    std::optional<Time> oldestActiveModification;

    friend bool operator==(const JournalStatus&, const JournalStatus&) = default;

    // The counts of the journal folder `journal` (holding "active", "attention" and
    // "history"): regular files named "*.json" or "*.corrupt" (links not followed, folders
    // and other names passed over), a missing folder counting zero; the oldest modification
    // time over both kinds in "active". Any other failure to list a folder or examine an
    // entry is thrown.
    static JournalStatus read(storage::FileSystem& fs, const std::filesystem::path& journal);
};

class JournalStatusSource {
public:
    virtual ~JournalStatusSource() = default;
    // The status of the journal of the library whose root is `root`; may throw.
    virtual JournalStatus journalStatus(const std::filesystem::path& root) = 0;
};

}  // namespace velto::core
