#pragma once

// Creating folders (one, or a whole missing chain) and removing empty ones, each change
// followed by a sync of the parent folder so the new or vanished entry is durable.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::storage {

class Directories {
public:
    explicit Directories(StorageEnvironment environment);
    explicit Directories(DirectorySync sync);

    // Ensures the folder exists, creating missing ancestors from the top down (each level
    // guarded and its parent synced). An existing folder syncs nothing. A non-folder in the
    // way fails with StorageError::io(ENOTDIR).
    void create(const std::filesystem::path& folder) const;
    // Creates exactly that folder. With a mode, the mode is set explicitly (the umask has no
    // effect); an existing folder is accepted as it is. An existing non-folder fails with
    // StorageError::io(EEXIST); a mode that cannot be set with StorageError::unconfirmed.
    void createOne(const std::filesystem::path& folder,
                   std::optional<uint16_t> mode = std::nullopt) const;
    // Removes an empty folder (StorageError::io with ENOTEMPTY otherwise) and syncs its parent.
    void removeEmpty(const std::filesystem::path& folder) const;

    const DirectorySync& sync() const { return sync_; }

private:
    DirectorySync sync_;
};

}  // namespace velto::storage
