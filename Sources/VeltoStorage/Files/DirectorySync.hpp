#pragma once

// Syncs of a folder's entries and flushes of the device that holds a folder.
//
// A device flush is an fsync of the folder concerned (never syncfs, which would write out
// the whole file system).

#include <filesystem>

#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/Files/SyncOperations.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::storage {

class DirectorySync {
public:
    // Syncs through the environment's file system.
    explicit DirectorySync(StorageEnvironment environment);
    DirectorySync(StorageEnvironment environment, SyncOperations operations);

    // Opens the folder refusing symbolic links (StorageError::symbolicLink), also under the
    // record-only policy, so a missing folder fails either way (StorageError::unconfirmed).
    // `directory`: fsync of the folder. `device`: the full sync with its fallback.
    WriteReceipt::Synced synchronize(const std::filesystem::path& folder,
                                     const SyncRequest& request) const;
    // The same on a folder that is already open; `folder` names it in errors and requests.
    WriteReceipt::Synced synchronize(int folderFd, const std::filesystem::path& folder,
                                     const SyncRequest& request) const;
    // `synchronize` with the `directory` request, answer dropped.
    void sync(const std::filesystem::path& folder) const;
    // Flushes through the folder of `path` (itself when it is a folder), or through its
    // nearest existing ancestor folder when it does not exist yet.
    WriteReceipt::Synced flushDevice(const std::filesystem::path& containing) const;

    const StorageEnvironment& environment() const { return environment_; }
    const SyncOperations& operations() const { return operations_; }

private:
    StorageEnvironment environment_;
    SyncOperations operations_;
};

}  // namespace velto::storage
