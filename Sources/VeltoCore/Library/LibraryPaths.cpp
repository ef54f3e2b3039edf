#include "VeltoCore/Library/LibraryPaths.hpp"

#include <cerrno>
#include <cstdlib>

#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core::LibraryPaths {

std::filesystem::path supportDirectory(std::optional<std::string_view> supportRoot,
                                       const std::filesystem::path& dataHome) {
    if (supportRoot && !supportRoot->empty()) {
        std::filesystem::path root{std::string(*supportRoot)};
        if (root.is_relative()) root = std::filesystem::current_path() / root;
        return storage::PathAlias::standardized(root);
    }
    return dataHome / std::string(kSupportFolderName);
}

std::filesystem::path supportDirectory(const base::Environment& environment,
                                       const std::filesystem::path& home) {
    std::filesystem::path dataHome = home / ".local" / "share";
    if (const auto value = environment.nonEmpty("XDG_DATA_HOME"); value && value->front() == '/') {
        dataHome = std::filesystem::path(std::string(*value));
    }
    return supportDirectory(environment.value(kSupportRootVariable), dataHome);
}

std::filesystem::path supportDirectory() {
    const char* value = std::getenv(std::string(kSupportRootVariable).c_str());
    std::optional<std::string_view> root;
    if (value != nullptr) root = std::string_view(value);
    return supportDirectory(root, base::folders::dataHome());
}

std::optional<std::filesystem::path> storeOverride(const base::Environment& environment) {
    const auto store = environment.nonEmpty(kStoreVariable);
    if (!store) return std::nullopt;
    std::filesystem::path root{std::string(*store)};
    if (root.is_relative()) root = std::filesystem::current_path() / root;
    return std::filesystem::path(storage::PathAlias::standardized(root));
}

std::filesystem::path internalDataDirectory(const std::optional<std::filesystem::path>& support,
                                            const base::Environment& environment) {
    if (auto root = storeOverride(environment)) return root->parent_path();
    return (support ? *support : supportDirectory()) / std::string(kInternalDataPackageName);
}

std::filesystem::path inbox(const std::filesystem::path& root) {
    return root / ".velto" / "inbox";
}

bool sameRoot(const std::filesystem::path& a, const std::filesystem::path& b) {
    return base::canonicallyEqual(storage::PathAlias::canonical(std::string_view(a.native())),
                                  storage::PathAlias::canonical(std::string_view(b.native())));
}

std::filesystem::path appSupport(const storage::StorageEnvironment& environment) {
    std::filesystem::path folder = supportDirectory();
    // The support folder is a trusted root for the rest of the process: the user may reach
    // it through links of their own (a linked home folder, VELTO_SUPPORT_ROOT), which the
    // kernel resolves once here; links inside it stay refused. A missing folder is made
    // beneath the nearest folder that exists, reached the same way.
    try {
        try {
            storage::PathGuard::trustRoot(environment.fileSystem, folder);
            return folder;
        } catch (const storage::StorageError& failure) {
            if (failure.kind() != storage::StorageError::Kind::io ||
                failure.errorNumber() != ENOENT) {
                throw;
            }
        }
        const auto nearest = storage::PathGuard::openNearestRoot(environment.fileSystem, folder);
        storage::Directories(environment).create(folder);
        storage::PathGuard::trustRoot(environment.fileSystem, folder);
    } catch (const storage::StorageError& failure) {
        throw LibraryError::unwritable(
            folder, std::make_exception_ptr(base::FileError::fromErrno(
                        failure.errorNumber() != 0 ? failure.errorNumber() : EINVAL,
                        base::FileOperation::write, folder.native())));
    }
    return folder;
}

std::filesystem::path indexCache(const storage::StorageEnvironment& environment) {
    return appSupport(environment) / std::string(kIndexCacheName);
}

}  // namespace velto::core::LibraryPaths
