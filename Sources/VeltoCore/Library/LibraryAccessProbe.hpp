#pragma once

// Whether a library folder exists and can be read: what opening a library asks first, and
// what the index asks after a scan failed, to tell a folder that lost its permissions from
// one that failed for another reason. Every probe makes its file-system calls on a task of
// its own (no task-local values carried there) and waits for it, without a time limit.

#include <filesystem>
#include <optional>

#include "VeltoCore/Library/LibraryAccessFailure.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

// Lists `folder`, following links: nothing when the listing succeeds or fails for a reason
// other than access (a missing folder, say), else the failure that names the folder
// (LibraryAccessFailure::make). Never throws.
std::optional<LibraryAccessFailure> probeLibraryAccess(
    storage::FileSystem& files, const std::filesystem::path& folder,
    const LibraryAccessFailure::Places& places = LibraryAccessFailure::Places::current());

namespace LibraryRootProbe {

// Whether `url`, standardised and with its links followed, is a folder: false when nothing
// is there (a dangling link included); base::FileError for any other failure to examine it
// (a refused search permission on the way, a loop of links).
bool exists(storage::FileSystem& files, const std::filesystem::path& url);

// Returns when the folder `url` can be listed. Otherwise throws LibraryError::rootNotFound
// when nothing is there, the LibraryAccessFailure of a refusal, and LibraryError::unreadable
// with the listing's base::FileError for anything else (a regular file, say).
void read(storage::FileSystem& files, const std::filesystem::path& url,
          const LibraryAccessFailure::Places& places = LibraryAccessFailure::Places::current());

}  // namespace LibraryRootProbe

}  // namespace velto::core
