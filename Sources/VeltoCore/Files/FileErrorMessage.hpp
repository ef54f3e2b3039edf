#pragma once

// Short Chinese user texts for failed file operations.

#include <exception>
#include <string>
#include <string_view>

#include "VeltoBase/Error.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"

namespace velto::core::FileErrorMessage {

inline constexpr std::string_view kBoundaryText = "操作会越过库边界或破坏目录结构";
inline constexpr std::string_view kCancelledText = ErrorDescription::kCancelledText;
inline constexpr std::string_view kNoPermissionText = ErrorDescription::kNoPermissionText;
inline constexpr std::string_view kNotFoundText = ErrorDescription::kNotFoundText;
inline constexpr std::string_view kOutOfSpaceText = ErrorDescription::kOutOfSpaceText;
inline constexpr std::string_view kGeneralText = ErrorDescription::kGeneralText;

// The errors whose own user text `describe` passes on: those of the library editor, the
// Bubble store and the organise-plan checks, whose texts never name a path. Every other
// error, however it words itself, is described by its kind, because its own text may
// carry full paths.
class SelfDescribingError : public base::Error {
public:
    using base::Error::Error;
};

// A reason text with any path removed: the part before the first "：" when that part names
// no path, the fixed boundary text when it still does; a text without "/" and "file:" as
// it is.
std::string reason(std::string_view text);

// The user text for a failed operation: a self-describing error's own user text (the
// general text when it has none), the cancellation text for a cancelled task, the matching
// text for a file error's code, and the general text for anything else.
std::string describe(const std::exception& error);
// The same for a captured exception; a null pointer or a non-standard exception gives the
// general text.
std::string describe(const std::exception_ptr& error);

}  // namespace velto::core::FileErrorMessage
