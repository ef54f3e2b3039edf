#include "VeltoCore/Store/StoreAtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

BubbleStoreError StoreAtomicFile::failure(const fs::path& url, int posixError) {
    return BubbleStoreError::io(url, std::make_exception_ptr(StorageError::io(
                                         url.native(), posixError ? posixError : EIO)));
}

void StoreAtomicFile::write(std::string_view bytes, const fs::path& to,
                            const storage::StorageEnvironment& environment) {
    storage::FileSystem& files = *environment.fileSystem;
    const auto folder = storage::DirectoryHandle::openParent(files, to);
    if (!folder) {
        if (storage::isLinkRefusal(folder.error())) throw BubbleStoreError::invalidPath(to);
        throw failure(to, -folder.error());
    }
    struct ::statx status {};
    const int examined =
        files.statx(folder->fd(), folder->name().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
    if (examined < 0 && examined != -ENOENT) throw failure(to, -examined);
    // A rename would replace a FIFO or a link as readily as a file: only a file is ours.
    if (examined == 0 && !S_ISREG(status.stx_mode)) throw BubbleStoreError::invalidPath(to);

    const fs::path staging = folder->folder() / (".write-" + base::Uuid::random().uuidString());
    const storage::StagedWrite staged(environment);
    try {
        staged.runFill(to, storage::Staging::named(staging), storage::CreationMode::privateFile(),
                       storage::Durability::visible, nullptr, [&](int fd, bool) {
                           const int rc = storage::writeAll(
                               [&](int into, const void* data, size_t count) {
                                   return files.write(into, data, count);
                               },
                               fd, bytes.data(), bytes.size());
                           if (rc < 0) throw StorageError::io(staging.native(), -rc);
                       });
    } catch (const StorageError& error) {
        switch (error.kind()) {
            case StorageError::Kind::symbolicLink:
                throw BubbleStoreError::invalidPath(to);
            case StorageError::Kind::notWritable:
                if (fs::path(error.location()) == to) {
                    throw EditorError::io(
                        to, std::make_exception_ptr(base::FileError(
                                base::FileErrorCode::writeNoPermission, EACCES, to.native())));
                }
                break;
            default:
                break;
        }
        throw BubbleStoreError::io(fs::path(error.location()), std::current_exception());
    }
}

}  // namespace velto::core
