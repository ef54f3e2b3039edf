#pragma once

// Streaming a file in one pass, with its SHA-256; reading a small file whole.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage {

struct FileStream {
    // Both return the byte count, 0 at end of file (read), or the negated errno.
    std::function<ssize_t(int fd, void* buffer, size_t count)> read;
    std::function<ssize_t(int fd, const void* bytes, size_t count)> write;

    // Finds the holes of a sparse source (lseek SEEK_DATA and SEEK_HOLE), moves the target's
    // offset over them and sets the target's final length (ftruncate). Without it every byte
    // is read and written.
    FileSystem* seeking = nullptr;

    // The read and write calls of the given file system, which also finds holes.
    static FileStream over(std::shared_ptr<FileSystem> fileSystem);

    // Reads the regular file `source` (opened through `fs`) to its end (1 MiB at a time),
    // writing every chunk to `into` when given, and returns the SHA-256 of what was read.
    // With `seeking`, the holes of a sparse source are hashed as the zeros they read as
    // without being read, and left as holes in `into`, which must then be an empty regular
    // file: a sparse source makes a copy as sparse as itself.
    // Errors name `source` for opening and reading (StorageError::symbolicLink,
    // StorageError::io; EINVAL when it is not a regular file) and `target` for writing
    // (StorageError::io; EIO for a write that wrote nothing).
    std::string consume(FileSystem& fs, const std::filesystem::path& source,
                        std::optional<int> into, const std::filesystem::path& target) const;
    // The same from a descriptor that is already open on the source.
    std::string consume(int sourceFd, const std::filesystem::path& source, std::optional<int> into,
                        const std::filesystem::path& target) const;

    // Opens a regular file for reading: no symbolic link on the path, never blocking on a
    // FIFO, confirmed with fstat. Returns the open descriptor; errors as in `consume`.
    static int openRegularForReading(FileSystem& fs, const std::filesystem::path& source);
};

// The whole content of the regular file at `url`, opened as `openRegularForReading` does
// (no link on the path, never blocking on a FIFO). A file longer than `limit` bytes fails
// with StorageError::io(url, EFBIG); other failures as `openRegularForReading` and
// StorageError::io(url, errno) for a failed read.
std::string readAll(FileSystem& fs, const std::filesystem::path& url, std::size_t limit);

// Writes all of `bytes` to `fd`, repeating interrupted and partial writes. Returns 0 or the
// negated errno (-EIO for a write that wrote nothing).
int writeAll(const std::function<ssize_t(int, const void*, size_t)>& write, int fd,
             const void* bytes, size_t count);

}  // namespace velto::storage
