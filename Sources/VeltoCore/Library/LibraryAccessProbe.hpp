#pragma once

// Whether the library folder can be read at all: what the index asks after a scan failed,
// to tell a folder that lost its permissions from one that failed for another reason.

#include <filesystem>
#include <optional>

#include "VeltoCore/Library/LibraryAccessFailure.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

// Lists `folder` on a task of its own (no task-local values carried there): nothing when
// the listing succeeds or fails for a reason other than access (a missing folder, say),
// else the failure that names the folder. Never throws.
std::optional<LibraryAccessFailure> probeLibraryAccess(storage::FileSystem& files,
                                                       const std::filesystem::path& folder);

}  // namespace velto::core
