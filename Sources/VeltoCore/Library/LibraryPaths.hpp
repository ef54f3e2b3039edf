#pragma once

// Where the application keeps its own data on this machine (the support folder, the
// internal data package and a few files in them), the two environment variables that move
// them, and how two library roots are compared. Still to come: the window and tab state
// file, which its store names.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::base {
class Environment;
}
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
// The same for the variables of `environment`: VELTO_SUPPORT_ROOT, else "Velto" below its
// XDG_DATA_HOME when that is absolute, else below ".local/share" in `home`.
std::filesystem::path supportDirectory(const base::Environment& environment,
                                       const std::filesystem::path& home);
// The same for this process: VELTO_SUPPORT_ROOT and $XDG_DATA_HOME (~/.local/share).
std::filesystem::path supportDirectory();

// The name of the internal data package in the support folder.
inline constexpr std::string_view kInternalDataPackageName = "Velto Data.veltodata";
// Names the internal root (the package's "bubbles" folder) when set and not empty; its
// parent is then the package.
inline constexpr std::string_view kStoreVariable = "VELTO_STORE";

// The internal root that VELTO_STORE names in `environment`, when it is set and not empty:
// a folder path, relative to the current folder when relative, standardised.
std::optional<std::filesystem::path> storeOverride(const base::Environment& environment);

// The internal data package folder: the parent of VELTO_STORE (a folder path, relative to
// the current folder when relative, standardised) when `environment` holds it not empty;
// otherwise "Velto Data.veltodata" in `support`, or in this process's support folder when
// none is given. Pure; nothing is created.
std::filesystem::path internalDataDirectory(const std::optional<std::filesystem::path>& support,
                                            const base::Environment& environment);

// The library's inbox: ".velto/inbox" in the library folder `root`. Nothing is created.
std::filesystem::path inbox(const std::filesystem::path& root);

// Whether two paths name the same library root: both standardised and folded, then
// compared under Unicode canonical equivalence (no case folding, links not resolved), so a
// trailing "/" makes no difference.
bool sameRoot(const std::filesystem::path& a, const std::filesystem::path& b);

// The support folder, created with all missing parents through `environment` and
// registered as a trusted root of the path guard for the rest of the process (the
// environment's file system is kept as long). LibraryError::unwritable with the folder and
// the cause when it cannot be created.
std::filesystem::path appSupport(const storage::StorageEnvironment& environment);

// The name of the library index's cache file in the support folder.
inline constexpr std::string_view kIndexCacheName = "index.json";
// The index cache file: "index.json" in `appSupport`, which it creates; fails as it does.
std::filesystem::path indexCache(const storage::StorageEnvironment& environment);

}  // namespace velto::core::LibraryPaths
