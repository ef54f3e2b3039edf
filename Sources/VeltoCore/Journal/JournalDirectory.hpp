#pragma once

// Where one journal folder lies now. The folder ("journal" inside the library's folder of
// the internal store) may be moved by a step of a running change; the handle follows it, so
// every path the journal builds afterwards starts at the new place. Shared between a
// journal and every copy of its path policy.

#include <filesystem>
#include <mutex>

namespace velto::core {

class JournalDirectory {
public:
    // The file in a journal folder whose exclusive lock makes its holder the folder's only
    // writer: the journal opened for writing, or whoever keeps every journal of a package
    // still.
    static constexpr const char* writerLockName = ".lock";

    explicit JournalDirectory(std::filesystem::path location);
    JournalDirectory(const JournalDirectory&) = delete;
    JournalDirectory& operator=(const JournalDirectory&) = delete;

    // A copy, taken under the lock: read it anew for every path built, never keep it across
    // operations.
    std::filesystem::path location() const;

    // Called after every successful move with its source and destination: when `from` is the
    // folder that holds the journal folder, the location becomes "journal" inside `to`. The
    // two are compared as text after folding "/private/var/" and "/private/tmp/" to
    // "/var/" and "/tmp/"; nothing else is normalised.
    void relocate(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    mutable std::mutex lock_;
    std::filesystem::path location_;
};

}  // namespace velto::core
