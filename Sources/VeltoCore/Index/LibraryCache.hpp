#pragma once

// The file in which a library index keeps the tree it last published, so that the next
// launch shows the library at once and checks it against the disk in the background.
//
// The file is the tree's compact JSON. It is written whole through a staging file and a
// rename, as a private file, so a reader finds the old cache or the new one, never half of
// one. It is read only as a regular file reached without symbolic links. Files of the older
// naming ("index-<hex>.json") beside the current cache are obsolete.
//
// All three operations block the calling thread with file work; the index calls them
// without holding its own state lock.

#include <filesystem>
#include <memory>
#include <optional>

#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core::LibraryCache {

// The tree in the cache file; nothing when there is no such file. Any other failure, of
// reading or decoding (an empty or truncated file, a link), throws
// LibraryError::unreadable(url, underlying).
std::optional<LibraryTree> read(storage::FileSystem& files, const std::filesystem::path& url);

// Creates the folder and replaces the file with `tree`. Throws
// LibraryError::unwritable(url, underlying); the previous file is then untouched.
void write(const std::shared_ptr<storage::FileSystem>& files, const LibraryTree& tree,
           const std::filesystem::path& url);

// Removes the regular files "index-<hex digits>.json" in the folder of `url` (not `url`
// itself, not folders, not links). A missing folder is nothing to do. Stops at the first
// failure and throws it; what was removed stays removed.
void removeObsolete(storage::FileSystem& files, const std::filesystem::path& url);

// Whether `name` is that of an obsolete cache file (hex digits also in their full-width
// forms).
bool isObsoleteName(std::string_view name);

}  // namespace velto::core::LibraryCache
