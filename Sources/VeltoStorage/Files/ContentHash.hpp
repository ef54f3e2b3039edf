#pragma once

// SHA-256 content hashes as 64 lowercase hexadecimal characters.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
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

    // A SHA-256 fed on a helper task, so that hashing a large content overlaps reading it:
    // the caller fills the buffers that `next` lends, in content order, and hands each back
    // with `add`; the helper hashes them in that order while the caller fills the next. With
    // a `sink`, every piece is also given to it, in order, on a second helper: a copy writes
    // the pieces out there, so reading, writing and hashing each run on a thread of their
    // own. At most `depth` buffers are out at once, so memory stays bounded and a caller
    // faster than the helpers waits for them.
    class Background {
    public:
        // Takes a piece of the content; throws to stop the whole stream.
        using Sink = std::function<void(const char* bytes, std::size_t count)>;

        explicit Background(std::size_t bufferSize = std::size_t(1) << 20, std::size_t depth = 4,
                            Sink sink = {});
        // Without `finish`, the helpers stop without taking what is still queued.
        ~Background();
        Background(const Background&) = delete;
        Background& operator=(const Background&) = delete;

        // A buffer of `bufferSize()` bytes to fill, waiting while all are queued; the same
        // one again until it is handed back. Throws what the sink threw, once it has.
        char* next();
        // Hands the buffer from `next` to the hash (and the sink), holding its first `count`
        // bytes.
        void add(std::size_t count);
        // The hex digest of everything added, once the helpers have taken it all. Throws what
        // the sink threw, else what the hash threw (std::bad_alloc). Called at most once.
        std::string finish();

        std::size_t bufferSize() const { return bufferSize_; }

    private:
        struct Shared;
        struct Helpers;

        std::size_t bufferSize_;
        std::shared_ptr<Shared> shared_;
        std::unique_ptr<Helpers> helpers_;
        // The buffer out with the caller, -1 for none.
        int lent_ = -1;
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
