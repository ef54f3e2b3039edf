#include "VeltoCore/Errors/ErrorDescription.hpp"

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Error.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core::ErrorDescription {

std::string failureText(const std::exception& error) {
    if (dynamic_cast<const base::CancellationError*>(&error) != nullptr) {
        return std::string(kCancelledText);
    }
    const auto* fileError = dynamic_cast<const base::FileError*>(&error);
    if (fileError == nullptr) return std::string(kGeneralText);
    switch (fileError->code()) {
        case base::FileErrorCode::readNoPermission:
        case base::FileErrorCode::writeNoPermission:
            return std::string(kNoPermissionText);
        case base::FileErrorCode::noSuchFile:
        case base::FileErrorCode::readNoSuchFile:
            return std::string(kNotFoundText);
        case base::FileErrorCode::writeOutOfSpace:
            return std::string(kOutOfSpaceText);
        default:
            return std::string(kGeneralText);
    }
}

std::string describe(const std::exception& error) {
    if (const auto* veltoError = dynamic_cast<const base::Error*>(&error)) {
        if (std::string own = veltoError->userMessage(); !own.empty()) return own;
    }
    // Storage failures carry no text of their own: they read as the file error of their
    // errno.
    if (const auto* storageError = dynamic_cast<const storage::StorageError*>(&error)) {
        if (storageError->errorNumber() != 0) {
            return failureText(base::FileError::fromErrno(
                storageError->errorNumber(), base::FileOperation::write, storageError->location()));
        }
    }
    return failureText(error);
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return std::string(kGeneralText);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return describe(caught);
    } catch (...) {
        return std::string(kGeneralText);
    }
}

}  // namespace velto::core::ErrorDescription
