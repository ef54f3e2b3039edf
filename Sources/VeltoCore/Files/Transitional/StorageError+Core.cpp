#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"

#include <cerrno>

#include "VeltoBase/Platform/Errno.hpp"

namespace velto::core {
namespace {

using storage::StorageError;
namespace fs = std::filesystem;

constexpr const char* kSchemaField = "changelog.schema";
constexpr std::int64_t kSupportedSchema = 1;

std::exception_ptr fileError(base::FileErrorCode code, int posixError, const std::string& path) {
    return std::make_exception_ptr(base::FileError(code, posixError, path));
}

}  // namespace

CoreError coreError(const StorageError& error, const fs::path& at) {
    const fs::path u(error.location());
    switch (error.kind()) {
        case StorageError::Kind::invalidRelativePath:
            return JournalError::unsafePath(at);
        case StorageError::Kind::symbolicLink:
        case StorageError::Kind::invalidTrashReceipt:
            return JournalError::unsafePath(u);
        case StorageError::Kind::stagingOccupied:
            return JournalError::conflict(u);
        case StorageError::Kind::notWritable:
            return EditorError::io(
                u, fileError(base::FileErrorCode::writeNoPermission, EACCES, u.native()));
        case StorageError::Kind::lockBusy:
        case StorageError::Kind::databaseBusy:
            return JournalError::busy();
        case StorageError::Kind::contentMismatch:
            return JournalError::treeChanged(u);
        case StorageError::Kind::unconfirmed:
        case StorageError::Kind::io:
            return JournalError::io(u, error.errorNumber());
        case StorageError::Kind::databaseDamaged:
            return JournalError::io(u, EIO);
        case StorageError::Kind::databaseNewer:
            return PackageFormatError::requiresNewerApp(at, kSchemaField, error.version(),
                                                        kSupportedSchema);
        case StorageError::Kind::crossVolume:
            return JournalError::crossVolume();
    }
    return JournalError::io(u, EIO);
}

std::exception_ptr coreErrorPointer(const StorageError& error, const fs::path& at) {
    return std::visit([](auto&& mapped) { return std::make_exception_ptr(mapped); },
                      coreError(error, at));
}

void throwCoreError(const StorageError& error, const fs::path& at) {
    std::rethrow_exception(coreErrorPointer(error, at));
}

EditorError editorWriteError(const StorageError& error, const fs::path& at) {
    switch (error.kind()) {
        case StorageError::Kind::notWritable:
            return EditorError::io(
                fs::path(error.location()),
                fileError(base::FileErrorCode::writeNoPermission, EACCES, error.location()));
        case StorageError::Kind::unconfirmed:
        case StorageError::Kind::io: {
            const int number = error.errorNumber();
            base::FileErrorCode code = base::FileErrorCode::writeUnknown;
            if (number == EPERM || number == EACCES) code = base::FileErrorCode::writeNoPermission;
            if (number == ENOSPC) code = base::FileErrorCode::writeOutOfSpace;
            return EditorError::io(at, fileError(code, number, at.native()));
        }
        default:
            return EditorError::io(at, coreErrorPointer(error, at));
    }
}

}  // namespace velto::core
