#pragma once

// SHA-256 content hashes as 64 lowercase hexadecimal characters.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage {

class ContentHash {
public:
    // A SHA-256 fed piece by piece, for contents too large to hold at once.
    class Running {
    public:
        Running();
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        void update(const void* data, std::size_t count);
        // The hex digest of everything fed so far; the hash is spent afterwards.
        std::string finish();

    private:
        void* context_;
    };

    // Fails only when memory runs out (std::bad_alloc).
    static std::string sha256(std::string_view bytes);
    static std::string sha256(std::span<const std::byte> bytes);
    // The content of a regular file, read through `fs` in one pass with a 1 MiB buffer.
    // Fails with StorageError::symbolicLink for a link on the path, StorageError::io(EINVAL)
    // for anything but a regular file, StorageError::io for a failed open or read.
    static std::string sha256File(FileSystem& fs, const std::filesystem::path& file);

    // 32 digest bytes as hex.
    static std::string hex(const unsigned char* digest, std::size_t length);
    // Whether `text` has the form of a digest: exactly 64 characters, each "0"-"9" or "a"-"f".
    static bool isDigest(std::string_view text);
};

}  // namespace velto::storage
