#include "VeltoCore/Files/FileErrorMessage.hpp"

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"

namespace velto::core::FileErrorMessage {
namespace {

constexpr std::string_view kFullWidthColon = "：";

bool namesPath(std::string_view text) {
    return text.find('/') != std::string_view::npos || text.find("file:") != std::string_view::npos;
}

}  // namespace

std::string reason(std::string_view text) {
    if (!namesPath(text)) return std::string(text);
    const std::size_t colon = text.find(kFullWidthColon);
    const std::string_view kept = colon == std::string_view::npos ? text : text.substr(0, colon);
    if (namesPath(kept)) return std::string(kBoundaryText);
    return std::string(kept);
}

std::string describe(const std::exception& error) {
    if (const auto* veltoError = dynamic_cast<const base::Error*>(&error)) {
        // The editor's and the Bubble store's errors carry their own Chinese description.
        if (std::string own = veltoError->userMessage(); !own.empty()) return own;
    }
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

}  // namespace velto::core::FileErrorMessage
