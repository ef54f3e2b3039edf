#pragma once

// Checks made before folders that agents can write in are moved into the package: the
// folder must be reached through ordinary folders only, and the tree moved must hold nothing
// but folders and regular files, so no link can carry the move somewhere else.
//
// Both read the disk at the moment of the call; the journal that later runs the move checks
// again what it acts on.

#include <filesystem>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

struct DirectoryValidation {
    // `url` when it is absolute, has no ".." component and every component from the root
    // down is an existing folder that is no symbolic link. EditorError::crossFormat with
    // "源目录路径无效" for a relative path or one with "..", with "源路径不是普通目录："
    // and the offending path for a component that is a file, a link or anything else;
    // EditorError::io for a component that cannot be examined (a missing one included).
    static std::filesystem::path checkedSource(const std::filesystem::path& url,
                                               storage::FileSystem& fileSystem);
    // EditorError::crossFormat with "不搬入符号链接或特殊文件：" and the path of the first
    // entry (in ascending name order, depth first) that is neither a folder nor a regular
    // file; EditorError::io for an entry that cannot be examined or a folder that cannot be
    // listed.
    static void validateTree(const std::filesystem::path& url, storage::FileSystem& fileSystem);
};

}  // namespace velto::core
