#include "VeltoCore/Model/LibraryPaths.hpp"

#include <cstdlib>
#include <system_error>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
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

std::filesystem::path supportDirectory() {
    const char* value = std::getenv(std::string(kSupportRootVariable).c_str());
    std::optional<std::string_view> root;
    if (value != nullptr) root = std::string_view(value);
    return supportDirectory(root, base::folders::dataHome());
}

std::filesystem::path appSupport() {
    std::filesystem::path folder = supportDirectory();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        throw LibraryError::unwritable(
            folder, std::make_exception_ptr(base::FileError::fromErrno(
                        error.value(), base::FileOperation::write, folder.native())));
    }
    // The support folder is a trusted root for the rest of the process: the user may reach
    // it through links of their own (a linked home folder, VELTO_SUPPORT_ROOT), which the
    // kernel resolves once here; links inside it stay refused.
    try {
        storage::PathGuard::trustRoot(*storage::FileSystem::real(), folder);
    } catch (const storage::StorageError& failure) {
        throw LibraryError::unwritable(
            folder, std::make_exception_ptr(base::FileError::fromErrno(
                        failure.errorNumber() != 0 ? failure.errorNumber() : EINVAL,
                        base::FileOperation::write, folder.native())));
    }
    return folder;
}

}  // namespace velto::core::LibraryPaths
