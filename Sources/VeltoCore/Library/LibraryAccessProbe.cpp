#include "VeltoCore/Library/LibraryAccessProbe.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace {

// The negated errno of listing `folder`, 0 when it could be listed.
int listingError(storage::FileSystem& files, const std::filesystem::path& folder) {
    const int fd = storage::openNoSymlinks(files, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fd;
    const storage::UniqueFd owned(files, fd);
    const int rc =
        storage::NameResolver::forEachEntry(files, fd, [](std::string_view, unsigned char) {});
    return rc < 0 ? rc : 0;
}

}  // namespace

std::optional<LibraryAccessFailure> probeLibraryAccess(storage::FileSystem& files,
                                                       const std::filesystem::path& folder) {
    int error = 0;
    try {
        error = base::Task<int>::detached([&files, folder] {
                    return listingError(files, folder);
                }).get();
    } catch (const std::exception&) {
        // Not even a task to look with: nothing is known about the folder's access.
        return std::nullopt;
    }
    if (error != -EACCES && error != -EPERM) return std::nullopt;
    return LibraryAccessFailure(folder.string(), LibraryAccessFailure::Cause::permissions(),
                                std::strerror(-error));
}

}  // namespace velto::core
