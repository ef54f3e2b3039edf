#include "VeltoCore/Store/Migrations/DirectoryValidation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// The item at `url` itself, links not followed.
storage::FileStatus examine(const fs::path& url, storage::FileSystem& fileSystem) {
    struct ::statx record {};
    if (fileSystem.statx(AT_FDCWD, url.c_str(), AT_SYMLINK_NOFOLLOW, storage::kStatusMask,
                         &record) != 0) {
        const int error = errno;
        throw EditorError::io(url, std::make_exception_ptr(std::system_error(
                                       error, std::generic_category(), url.native())));
    }
    return storage::FileStatus::from(record);
}

void walk(const fs::path& folder, const PlanFiles& files, storage::FileSystem& fileSystem) {
    for (const fs::path& child : files.children(folder)) {
        const storage::FileStatus status = examine(child, fileSystem);
        if (status.isDirectory()) {
            walk(child, files, fileSystem);
        } else if (!status.isRegular()) {
            throw EditorError::crossFormat("不搬入符号链接或特殊文件：" + child.native());
        }
    }
}

}  // namespace

fs::path DirectoryValidation::checkedSource(const fs::path& url, storage::FileSystem& fileSystem) {
    if (!url.is_absolute()) throw EditorError::crossFormat("源目录路径无效");
    fs::path rebuilt("/");
    for (const fs::path& component : url.relative_path()) {
        const std::string& name = component.native();
        if (name == "..") throw EditorError::crossFormat("源目录路径无效");
        if (name.empty() || name == ".") continue;
        rebuilt /= component;
        if (!examine(rebuilt, fileSystem).isDirectory())
            throw EditorError::crossFormat("源路径不是普通目录：" + rebuilt.native());
    }
    return rebuilt;
}

void DirectoryValidation::validateTree(const fs::path& url, storage::FileSystem& fileSystem) {
    const storage::FileStatus status = examine(url, fileSystem);
    if (!status.isDirectory())
        throw EditorError::crossFormat("不搬入符号链接或特殊文件：" + url.native());
    // A non-owning handle: the listing only borrows the file system for this call.
    const PlanFiles files(std::shared_ptr<storage::FileSystem>(&fileSystem, [](auto*) {}));
    walk(url, files, fileSystem);
}

}  // namespace velto::core
