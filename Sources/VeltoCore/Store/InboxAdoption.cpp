#include "VeltoCore/Store/InboxAdoption.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ioFailure(const fs::path& at, int negatedErrno) {
    throw BubbleStoreError::io(
        at, std::make_exception_ptr(storage::StorageError::io(at.native(), -negatedErrno)));
}

// Refuses a tree that holds a link or anything but folders and regular files.
void requirePlainTree(storage::FileSystem& files, int folderFd, const fs::path& folder) {
    std::vector<std::string> names;
    const int listed = storage::NameResolver::forEachEntry(
        files, folderFd, [&](std::string_view name) { names.emplace_back(name); });
    if (listed < 0) ioFailure(folder, listed);
    for (const std::string& name : names) {
        struct ::statx record {};
        const fs::path path = folder / name;
        const int examined =
            files.statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, storage::kStatusMask, &record);
        if (examined == -ENOENT) continue;
        if (examined < 0) ioFailure(path, examined);
        const auto status = storage::FileStatus::from(record);
        if (status.isDirectory()) {
            const int fd = files.openat(folderFd, name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd == -ENOENT) continue;
            if (fd < 0)
                throw EditorError::crossFormat("不搬入符号链接或特殊文件：" + path.native());
            storage::UniqueFd inner(files, fd);
            requirePlainTree(files, fd, path);
        } else if (!status.isRegular()) {
            throw EditorError::crossFormat("不搬入符号链接或特殊文件：" + path.native());
        }
    }
}

}  // namespace

fs::path InboxAdoption::libraryInbox(const fs::path& root) {
    return root / ".velto" / "inbox";
}

std::vector<InboxAdoption::Candidate> InboxAdoption::candidates(const fs::path& root,
                                                                const BubbleStorage& storage,
                                                                storage::FileSystem& files) {
    const fs::path inbox = libraryInbox(root);
    auto folder = storage::DirectoryHandle::open(files, inbox);
    if (!folder) {
        if (folder.error() == -ENOENT) return {};
        if (storage::isLinkRefusal(folder.error()) || folder.error() == -ENOTDIR) {
            throw EditorError::crossFormat("源路径不是普通目录：" + inbox.native());
        }
        ioFailure(inbox, folder.error());
    }
    std::vector<std::string> names;
    const int listed = storage::NameResolver::forEachEntry(
        files, folder->fd(), [&](std::string_view name) { names.emplace_back(name); });
    if (listed < 0) ioFailure(inbox, listed);

    std::vector<Candidate> found;
    for (const std::string& name : names) {
        const auto uuid = base::Uuid::parse(name);
        if (!uuid) continue;
        const fs::path internal = storage.checked(storage.layout().inbox(*uuid));
        auto handle = storage::DirectoryHandle::open(files, internal);
        if (!handle) {
            if (handle.error() == -ENOENT) continue;
            if (storage::isLinkRefusal(handle.error()) || handle.error() == -ENOTDIR) {
                throw BubbleStoreError::invalidPath(internal);
            }
            ioFailure(internal, handle.error());
        }
        requirePlainTree(files, handle->fd(), internal);
        auto parent = storage::DirectoryHandle::openParent(files, internal);
        if (!parent) ioFailure(internal, parent.error());
        const int writable = files.faccessat(parent->fd(), parent->name().c_str(), W_OK,
                                             AT_EACCESS | AT_SYMLINK_NOFOLLOW);
        if (writable < 0) ioFailure(internal, writable);
        found.emplace_back(*uuid, inbox / name);
    }
    return found;
}

}  // namespace velto::core
