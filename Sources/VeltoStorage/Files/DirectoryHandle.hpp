#pragma once

// Link-refusing resolution of paths into descriptors.
//
// A check by path followed by an action by path leaves a window in which an agent writing
// in the same folders can swap a folder for a symbolic link. The storage operations
// therefore resolve a path once, refusing every symbolic link on it (openat2 with
// RESOLVE_NO_SYMLINKS, and RESOLVE_BENEATH below a trusted root), and then act on the
// last component through the folder's descriptor with the *at() calls.
//
// Paths are standardised and unfolded (PathAlias) before they reach the system.

#include <expected>
#include <filesystem>
#include <string>

#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage {

// The text handed to the system for `path`: standardised and unfolded.
std::string systemPath(const std::filesystem::path& path);

// Opens `path` refusing a symbolic link on every component, the last one included (unless
// `flags` holds O_PATH | O_NOFOLLOW, which opens a final link itself). Returns the
// descriptor or the negated errno; -ELOOP means that a link lies on the path. Falls back
// to a walk over the components with O_NOFOLLOW where openat2 is missing.
int openNoSymlinks(FileSystem& fs, const std::filesystem::path& path, int flags, mode_t mode = 0);

// Whether a negated errno from `openNoSymlinks` means "a symbolic link is in the way".
inline bool isLinkRefusal(int negatedErrno) {
    return negatedErrno == -ELOOP || negatedErrno == -EXDEV;
}

class DirectoryHandle {
public:
    // Opens the folder that holds `path`, for acting on the last component by name through
    // `fd()`. The folder is opened for reading where possible (so it can be synced) and as
    // a path-only descriptor where it cannot be read. Fails with the negated errno; also
    // with -EINVAL for "/" (which has no parent).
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
