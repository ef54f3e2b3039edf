#include "VeltoStorage/Files/SyncOperations.hpp"

#include <cerrno>
#include <system_error>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

SyncOperations SyncOperations::live() {
    return over(FileSystem::real());
}

SyncOperations SyncOperations::over(std::shared_ptr<FileSystem> fileSystem) {
    SyncOperations operations;
    operations.dedicated = [fileSystem](int fd, Durability durability) {
        int rc =
            durability == Durability::barrier ? fileSystem->fdatasync(fd) : fileSystem->fsync(fd);
        return rc < 0 ? -rc : 0;
    };
    operations.ordinary = [fileSystem](int fd) {
        int rc = fileSystem->fsync(fd);
        return rc < 0 ? -rc : 0;
    };
    return operations;
}

WriteReceipt::Synced SyncOperations::perform(int fd, Durability durability,
                                             const std::filesystem::path& at) const {
    if (durability == Durability::visible) return WriteReceipt::Synced::notRequested;
    int rc = dedicated(fd, durability);
    if (rc == 0) return WriteReceipt::Synced::dedicated;
    if (rc == EINVAL || rc == ENOTSUP) {
        int fallback = ordinary(fd);
        if (fallback == 0) return WriteReceipt::Synced::fsyncFallback;
        throw StorageError::unconfirmed(at.string(), fallback);
    }
    throw StorageError::unconfirmed(at.string(), rc);
}

WriteReceipt::Synced SyncOperations::recorded(SyncRecorder& recorder,
                                              const std::filesystem::path& at,
                                              const SyncRequest& request) {
    SyncAnswer answer;
    try {
        answer = recorder.requested(at, request);
    } catch (const std::system_error& error) {
        throw StorageError::unconfirmed(at.string(), error.code().value());
    } catch (const base::FileError& error) {
        throw StorageError::unconfirmed(at.string(), error.posixError());
    } catch (...) {
        throw StorageError::unconfirmed(at.string(), EIO);
    }
    if (request.kind == SyncRequest::Kind::directory) return WriteReceipt::Synced::recordedOnly;
    return answer == SyncAnswer::fallback ? WriteReceipt::Synced::fsyncFallback
                                          : WriteReceipt::Synced::recordedOnly;
}

}  // namespace velto::storage
