#include "VeltoCore/Library/LibraryAccessProbe.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

// The negated errno of listing `folder`, links followed, 0 when it could be listed.
int listingError(storage::FileSystem& files, const fs::path& folder) {
    const int fd =
        files.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return fd;
    const storage::UniqueFd owned(files, fd);
    const int rc =
        storage::NameResolver::forEachEntry(files, fd, [](std::string_view, unsigned char) {});
    return rc < 0 ? rc : 0;
}

// The listing's errno, from a task of its own.
int listingErrorApart(storage::FileSystem& files, const fs::path& folder) {
    return base::Task<int>::detached([&files, folder] { return listingError(files, folder); })
        .get();
}

std::exception_ptr listingFailure(int error, const fs::path& folder) {
    return std::make_exception_ptr(
        base::FileError::fromErrno(error, base::FileOperation::read, folder.native()));
}

}  // namespace

std::optional<LibraryAccessFailure> probeLibraryAccess(storage::FileSystem& files,
                                                       const fs::path& folder,
                                                       const LibraryAccessFailure::Places& places) {
    try {
        const int error = listingErrorApart(files, folder);
        if (error == 0) return std::nullopt;
        return LibraryAccessFailure::make(folder, listingFailure(-error, folder), files, places);
    } catch (const std::exception&) {
        // Not even a task to look with: nothing is known about the folder's access.
        return std::nullopt;
    }
}

namespace LibraryRootProbe {

bool exists(storage::FileSystem& files, const fs::path& url) {
    const fs::path path =
        storage::PathAlias::standardized(url.is_relative() ? fs::absolute(url) : url);
    const int answer = base::Task<int>::detached([&files, path] {
                           struct ::statx status {};
                           const int rc =
                               files.statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &status);
                           if (rc < 0) return rc;
                           return S_ISDIR(status.stx_mode) ? 1 : 0;
                       }).get();
    if (answer == -ENOENT) return false;
    if (answer < 0) {
        throw base::FileError::fromErrno(-answer, base::FileOperation::read, path.native());
    }
    return answer == 1;
}

void read(storage::FileSystem& files, const fs::path& url,
          const LibraryAccessFailure::Places& places) {
    const int error = listingErrorApart(files, url);
    if (error == 0) return;
    if (error == -ENOENT) throw LibraryError::rootNotFound(url);
    const std::exception_ptr failure = listingFailure(-error, url);
    if (auto refused = LibraryAccessFailure::make(url, failure, files, places)) throw *refused;
    throw LibraryError::unreadable(url, failure);
}

}  // namespace LibraryRootProbe

}  // namespace velto::core
