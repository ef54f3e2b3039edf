#pragma once

// The process-wide record of the syncs that were requested but not made (record-only runs),
// so tests can check which paths below a watched folder would have been synced. Still to
// come: the record journal's writes, whose syncs it will also see.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velto::core {

class JournalSyncAudit {
public:
    static JournalSyncAudit& shared();

    // Starts (or restarts, emptying its list) the watch of a folder.
    void watch(const std::filesystem::path& folder);
    // Ends the watch and returns what was noted for the folder.
    std::vector<std::filesystem::path> unwatch(const std::filesystem::path& folder);
    // What was noted so far for a watched folder (empty when it is not watched).
    std::vector<std::filesystem::path> noted(const std::filesystem::path& folder) const;

    // Appends `url` to the list of every watched folder that is `url` itself or lies above it
    // (at a "/" boundary).
    void note(const std::filesystem::path& url);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::filesystem::path>> watched_;
};

}  // namespace velto::core
