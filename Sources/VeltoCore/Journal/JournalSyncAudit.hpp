#pragma once

// What takes the place of folder syncs while syncs are off (test runs): instead of syncing a
// folder, the journal and the storage operations of the core note it here, so a test can
// check which folders below a watched one would have been synced. The application watches
// nothing, so in its runs every note ends at once.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeltoStorage/Files/SyncRecorder.hpp"

namespace velto::core {

class JournalSyncAudit final : public storage::SyncRecorder {
public:
    static JournalSyncAudit& shared();
    // `shared()` as the recorder of a record-only sync policy.
    static std::shared_ptr<storage::SyncRecorder> recorder();

    // Starts (or restarts, emptying its list) the watch of a folder.
    void watch(const std::filesystem::path& folder);
    // Ends the watch and returns what was noted for the folder.
    std::vector<std::filesystem::path> unwatch(const std::filesystem::path& folder);
    // What was noted so far for a watched folder (empty when it is not watched).
    std::vector<std::filesystem::path> noted(const std::filesystem::path& folder) const;

    // Appends `url`, standardised (links not resolved), to the list of every watched folder
    // that is `url` itself or lies above it (at a "/" boundary).
    void note(const std::filesystem::path& url);

    // Notes the folder of a `directory` request and ignores the others; answers every
    // request as made with the durability's own sync and never throws.
    storage::SyncAnswer requested(const std::filesystem::path& url,
                                  const storage::SyncRequest& request) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::filesystem::path>> watched_;
};

}  // namespace velto::core
