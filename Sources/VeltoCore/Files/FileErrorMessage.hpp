#pragma once

// Short Chinese user texts for failed file operations.

#include <exception>
#include <string>
#include <string_view>

namespace velto::core::FileErrorMessage {

inline constexpr std::string_view kBoundaryText = "操作会越过库边界或破坏目录结构";
inline constexpr std::string_view kCancelledText = "操作已取消";
inline constexpr std::string_view kNoPermissionText = "没有权限修改，请检查文件夹权限";
inline constexpr std::string_view kNotFoundText = "找不到文件，可能已被移走";
inline constexpr std::string_view kOutOfSpaceText = "磁盘空间不足，请腾出空间后重试";
inline constexpr std::string_view kGeneralText = "无法读写文件，请检查文件夹权限和磁盘空间后重试";

// A reason text with any path removed: the part before the first "：" when that part names
// no path, the fixed boundary text when it still does; a text without "/" and "file:" as
// it is.
std::string reason(std::string_view text);

// The user text for a failed operation: a Velto error's own user message when it has one,
// the cancellation text for a cancelled task, the matching text for a file error's code,
// and the general text for anything else.
std::string describe(const std::exception& error);
// The same for a captured exception; a null pointer or a non-standard exception gives the
// general text.
std::string describe(const std::exception_ptr& error);

}  // namespace velto::core::FileErrorMessage
