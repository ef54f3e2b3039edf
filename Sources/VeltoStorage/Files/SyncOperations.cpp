#include "VeltoStorage/Files/SyncOperations.hpp"

#include <cerrno>
#include <exception>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

SyncOperations SyncOperations::over(std::shared_ptr<FileSystem> fileSystem) {
    SyncOperations operations;
    operations.dedicated = [fileSystem](int fd, Durability durability) {
        return durability == Durability::barrier ? fileSystem->fdatasync(fd)
                                                 : fileSystem->fsync(fd);
    };
    operations.ordinary = [fileSystem](int fd) { return fileSystem->fsync(fd); };
    return operations;
}

WriteReceipt::Synced SyncOperations::perform(int fd, Durability durability,
                                             const std::filesystem::path& at) const {
    if (durability == Durability::visible) return WriteReceipt::Synced::notRequested;
    const int rc = dedicated(fd, durability);
    if (rc >= 0) return WriteReceipt::Synced::dedicated;
    if (rc == -EINVAL || rc == -ENOTSUP) {
        const int fallback = ordinary(fd);
        if (fallback >= 0) return WriteReceipt::Synced::fsyncFallback;
        throw StorageError::unconfirmed(at.string(), -fallback);
    }
    throw StorageError::unconfirmed(at.string(), -rc);
}

WriteReceipt::Synced SyncOperations::recorded(SyncRecorder& recorder,
                                              const std::filesystem::path& at,
                                              const SyncRequest& request) {
    SyncAnswer answer;
    try {
        answer = recorder.requested(at, request);
    } catch (...) {
        const int number = base::posixErrorOf(std::current_exception()).value_or(EIO);
        throw StorageError::unconfirmed(at.string(), number);
    }
    if (request.kind == SyncRequest::Kind::directory) return WriteReceipt::Synced::recordedOnly;
    return answer == SyncAnswer::fallback ? WriteReceipt::Synced::fsyncFallback
                                          : WriteReceipt::Synced::recordedOnly;
}

}  // namespace velto::storage
