#include "VeltoStorage/Files/DirectorySync.hpp"

#include <fcntl.h>

#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

DirectorySync::DirectorySync(StorageEnvironment environment)
    : environment_(std::move(environment)),
      operations_(SyncOperations::over(environment_.fileSystem)) {}

DirectorySync::DirectorySync(StorageEnvironment environment, SyncOperations operations)
    : environment_(std::move(environment)), operations_(std::move(operations)) {}

WriteReceipt::Synced DirectorySync::synchronize(const std::filesystem::path& folder,
                                                const SyncRequest& request) const {
    // One link-refusing open both guards and opens: nothing can be swapped in between.
    FileSystem& fs = *environment_.fileSystem;
    int fd = openNoSymlinks(fs, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (isLinkRefusal(fd)) throw StorageError::symbolicLink(folder.string());
    if (fd < 0) throw StorageError::unconfirmed(folder.string(), -fd);
    UniqueFd owned(fs, fd);
    return synchronize(fd, folder, request);
}

WriteReceipt::Synced DirectorySync::synchronize(int folderFd, const std::filesystem::path& folder,
                                                const SyncRequest& request) const {
    if (!environment_.sync.isReal()) {
        return SyncOperations::recorded(*environment_.sync.recorder(), folder, request);
    }
    if (request.kind == SyncRequest::Kind::directory) {
        int rc = operations_.ordinary(folderFd);
        if (rc < 0) throw StorageError::unconfirmed(folder.string(), -rc);
        return WriteReceipt::Synced::dedicated;
    }
    return operations_.perform(folderFd, Durability::full, folder);
}

void DirectorySync::sync(const std::filesystem::path& folder) const {
    synchronize(folder, SyncRequest::directory());
}

WriteReceipt::Synced DirectorySync::flushDevice(const std::filesystem::path& containing) const {
    auto found = FileIdentity::ancestor(*environment_.fileSystem, containing);
    std::filesystem::path folder = found.status.isDirectory() ? found.url : found.url.parent_path();
    return synchronize(folder, SyncRequest::device());
}

}  // namespace velto::storage
