#include "VeltoBase/Platform/Errno.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace velto::base {

FileErrorCode fileErrorCode(int posixError, FileOperation operation) {
    const bool reading = operation == FileOperation::read;
    switch (posixError) {
        case ENOENT:
        case ENOTDIR:
            return reading ? FileErrorCode::readNoSuchFile : FileErrorCode::noSuchFile;
        case EACCES:
        case EPERM:
            return reading ? FileErrorCode::readNoPermission : FileErrorCode::writeNoPermission;
        case ENAMETOOLONG:
        case EILSEQ:
            return reading ? FileErrorCode::readInvalidFileName
                           : FileErrorCode::writeInvalidFileName;
        case EFBIG:
            return reading ? FileErrorCode::readTooLarge : FileErrorCode::writeOutOfSpace;
        case ENOSPC:
        case EDQUOT:
            return reading ? FileErrorCode::readUnknown : FileErrorCode::writeOutOfSpace;
        case EEXIST:
            return reading ? FileErrorCode::readUnknown : FileErrorCode::writeFileExists;
        case EROFS:
            return reading ? FileErrorCode::readUnknown : FileErrorCode::writeVolumeReadOnly;
        case ECANCELED:
            return FileErrorCode::userCancelled;
        default:
            return reading ? FileErrorCode::readUnknown : FileErrorCode::writeUnknown;
    }
}

std::string errnoName(int posixError) {
    if (const char* name = ::strerrorname_np(posixError)) {
        return name;
    }
    return fmt::format("E{}", posixError);
}

std::optional<int> posixErrorOf(const std::exception& error) {
    if (const auto* carrier = dynamic_cast<const CarriesErrno*>(&error)) {
        if (int number = carrier->posixError(); number != 0) return number;
        return std::nullopt;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code& code = system->code();
        const bool isErrno =
            code.category() == std::generic_category() || code.category() == std::system_category();
        if (isErrno && code.value() != 0) return code.value();
    }
    return std::nullopt;
}

std::optional<int> posixErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return posixErrorOf(failure);
    } catch (...) {
        return std::nullopt;
    }
}

FileError::FileError(FileErrorCode code, int posixError, std::string path)
    : Error(fmt::format("file error {} ({}: {}) at {}", static_cast<int>(code),
                        errnoName(posixError), std::strerror(posixError), path)),
      code_(code),
      posixError_(posixError),
      path_(std::move(path)) {}

FileError FileError::fromErrno(int posixError, FileOperation operation, std::string path) {
    return FileError(fileErrorCode(posixError, operation), posixError, std::move(path));
}

}  // namespace velto::base
