#pragma once

// The user-facing description of any error, where the system's texts name "the error's
// description": a Velto error's own user text, and for failures without one (file-system
// errors, storage failures, cancellation) the short texts of failed file operations.
//
// The texts of failed file operations live here, below every component that shows them;
// `FileErrorMessage` gives them by the same names.

#include <exception>
#include <string>
#include <string_view>

namespace velto::core::ErrorDescription {

inline constexpr std::string_view kCancelledText = "操作已取消";
inline constexpr std::string_view kNoPermissionText = "没有权限修改，请检查文件夹权限";
inline constexpr std::string_view kNotFoundText = "找不到文件，可能已被移走";
inline constexpr std::string_view kOutOfSpaceText = "磁盘空间不足，请腾出空间后重试";
inline constexpr std::string_view kGeneralText = "无法读写文件，请检查文件夹权限和磁盘空间后重试";

// The text of a failure by its kind alone, whatever text the error carries: the
// cancellation text for a cancelled task, the matching text for a file error's code, and
// the general text for anything else.
std::string failureText(const std::exception& error);

// An error's own user text when it has one; otherwise `failureText`, with a storage
// failure that carries an errno taken as the file error of a write with that errno.
std::string describe(const std::exception& error);
// The same for a captured exception; a null pointer or a non-standard exception gives the
// general text.
std::string describe(const std::exception_ptr& error);

}  // namespace velto::core::ErrorDescription
