#pragma once

// Paths with their symbolic links resolved, as the kernel resolves them.
//
// The item is opened path-only through the given file system (following every link, never
// blocking on a FIFO) and the kernel says where it found it (/proc/self/fd). Nothing is
// resolved as text. Answers are the negated errno on failure, as the file system's are.

#include <expected>
#include <filesystem>
#include <string>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage {

// Where the kernel found the item open as `fd`: an absolute path with no link on it. -ENOENT
// when the kernel names no path for it (an item no longer reachable by a name, a descriptor
// that is not a file).
std::expected<std::string, int> realPathOf(FileSystem& fs, int fd);

// The existing item `path` with every link on it resolved (std::filesystem::canonical); a
// relative path is taken from the current folder.
std::expected<std::filesystem::path, int> canonicalPath(FileSystem& fs,
                                                        const std::filesystem::path& path);

// The longest leading part of `path` that exists, with every link on it resolved, followed by
// the rest as written, the whole lexically normal (std::filesystem::weakly_canonical). A
// relative path none of which exists stays relative.
std::expected<std::filesystem::path, int> weaklyCanonicalPath(FileSystem& fs,
                                                              const std::filesystem::path& path);

}  // namespace velto::storage
