#pragma once

// The storage environment of the core code that is handed only a file system.

#include <filesystem>
#include <memory>

#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core::LegacyStorageEnvironment {

// Chosen once, on first use: real syncs when the journal's sync switch is on, otherwise
// record-only with folder syncs noted by the journal's sync audit.
const storage::StorageEnvironment::SyncPolicy& syncPolicy();

// That sync policy, the system date and `fileSystem`.
storage::StorageEnvironment with(std::shared_ptr<storage::FileSystem> fileSystem);

}  // namespace velto::core::LegacyStorageEnvironment

namespace velto::core {

// Shows `url` to the running task's path-read hook, if a test bound one; its failure passes
// to the caller. Without a hook nothing happens.
void observeLegacyPathRead(const std::filesystem::path& url);

}  // namespace velto::core
