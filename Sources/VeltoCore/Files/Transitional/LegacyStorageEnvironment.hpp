#pragma once

// The storage environment of the core code that is not handed one.

#include <filesystem>

#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core::LegacyStorageEnvironment {

// Built once, on first use: real syncs when the journal's sync switch is on, otherwise
// record-only with folder syncs noted by the journal's sync audit; the system date and the
// real file system.
const storage::StorageEnvironment& current();

}  // namespace velto::core::LegacyStorageEnvironment

namespace velto::core {

// Shows `url` to the running task's path-read hook, if a test bound one; its failure passes
// to the caller. Without a hook nothing happens.
void observeLegacyPathRead(const std::filesystem::path& url);

}  // namespace velto::core
