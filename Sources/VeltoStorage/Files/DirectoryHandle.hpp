#pragma once

// Link-refusing resolution of paths into descriptors.
//
// A check by path followed by an action by path leaves a window in which an agent writing
// in the same folders can swap a folder for a symbolic link. The storage operations
// therefore resolve a path once, refusing every symbolic link on it (openat2 with
// RESOLVE_NO_SYMLINKS), and then act on the last component through the folder's
// descriptor with the *at() calls. Below a trusted root (PathGuard) the path is resolved
// from the root's own descriptor with RESOLVE_BENEATH as well, so links above the root,
// which the kernel resolved once when the root was opened, do not count.
//
// Paths are standardised and unfolded (PathAlias) before they reach the system. A ".."
// component is never resolved as text: the kernel would resolve it after any link before
// it ("lib/link/../x" is the folder above the link's target), so the text and the system
// would name different items. Such paths are refused.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage {

// Whether `path` has a ".." component.
bool hasParentComponent(std::string_view path);

// The text of `path` as written: standardised and unfolded. Fails with
// StorageError::invalidRelativePath (carrying the path) when it has a ".." component.
std::string spelledPath(const std::filesystem::path& path);
// The text handed to the system for `path` by the calls that take a path: `spelledPath`,
// with the spelling of a trusted root it lies below replaced by the folder the kernel found
// that root at, so that such calls see the links above a root as its descriptor does.
std::string systemPath(const std::filesystem::path& path);

// Opens `path` refusing a symbolic link on every component, the last one included (unless
// `flags` holds O_PATH | O_NOFOLLOW, which opens a final link itself). Returns the
// descriptor or the negated errno; -ELOOP means that a link lies on the path, -EXDEV that
// the path has a ".." component (what the kernel answers for a path that leaves its
// base). Falls back to a walk over the components with O_NOFOLLOW where openat2 is missing.
int openNoSymlinks(FileSystem& fs, const std::filesystem::path& path, int flags, mode_t mode = 0);

// Whether a negated errno from `openNoSymlinks` means "the path does not lead where its
// text says": a symbolic link or a ".." is in the way.
inline bool isLinkRefusal(int negatedErrno) {
    return negatedErrno == -ELOOP || negatedErrno == -EXDEV;
}

// The top folder of the volume that holds the folder `folder`: the highest folder at or
// above it on the same mount, found by walking up its path with link-refusing opens. The
// negated errno when a folder on the way cannot be opened that way.
std::expected<std::string, int> volumeTop(FileSystem& fs, const std::filesystem::path& folder);

class DirectoryHandle {
public:
    // Opens the folder that holds `path`, for acting on the last component by name through
    // `fd()`. The folder is opened for reading where possible (so it can be synced) and as
    // a path-only descriptor where it cannot be read, and closed through `fs`, which must
    // outlive the handle. Fails with the negated errno; also with -EINVAL for "/" (which
    // has no parent) and -EXDEV for a ".." component.
    static std::expected<DirectoryHandle, int> openParent(FileSystem& fs,
                                                          const std::filesystem::path& path);
    // Opens the folder `path` itself.
    static std::expected<DirectoryHandle, int> open(FileSystem& fs,
                                                    const std::filesystem::path& path);

    int fd() const { return fd_.get(); }
    // The folder (standardised, unfolded): what errors and sync requests name.
    const std::filesystem::path& folder() const { return folder_; }
    // The last component of the path given to `openParent`; empty after `open`.
    const std::string& name() const { return name_; }

private:
    DirectoryHandle(UniqueFd fd, std::filesystem::path folder, std::string name)
        : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)) {}

    UniqueFd fd_;
    std::filesystem::path folder_;
    std::string name_;
};

}  // namespace velto::storage
