#pragma once

// Where the application keeps its own data.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::storage {
class StorageEnvironment;
}

namespace velto::core::LibraryPaths {

// The name of the support folder below the per-user data folder.
inline constexpr std::string_view kSupportFolderName = "Velto";
// Overrides the support folder when set and not empty.
inline constexpr std::string_view kSupportRootVariable = "VELTO_SUPPORT_ROOT";

// The support folder for a given VELTO_SUPPORT_ROOT value and per-user data folder: the
// override (relative to the current folder when relative, standardised) when it is set
// and not empty, else "Velto" below the data folder. Pure; nothing is created.
std::filesystem::path supportDirectory(std::optional<std::string_view> supportRoot,
                                       const std::filesystem::path& dataHome);
// The same for this process: VELTO_SUPPORT_ROOT and $XDG_DATA_HOME (~/.local/share).
std::filesystem::path supportDirectory();

// The support folder, created with all missing parents through `environment` and
// registered as a trusted root of the path guard for the rest of the process (the
// environment's file system is kept as long). LibraryError::unwritable with the folder and
// the cause when it cannot be created.
std::filesystem::path appSupport(const storage::StorageEnvironment& environment);

}  // namespace velto::core::LibraryPaths
