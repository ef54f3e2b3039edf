#include "VeltoStorage/Files/FileStream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

constexpr size_t kBufferSize = 1 << 20;

// A buffer of kBufferSize lent by the calling thread's spare one, so that hashing many small
// files one after another does not map and unmap a fresh megabyte for each. A nested use on
// the same thread finds no spare and takes a buffer of its own.
class LentBuffer {
public:
    LentBuffer() : buffer_(std::move(spare())) {
        if (!buffer_) buffer_.reset(new char[kBufferSize]);
    }
    ~LentBuffer() { spare() = std::move(buffer_); }
    LentBuffer(const LentBuffer&) = delete;
    LentBuffer& operator=(const LentBuffer&) = delete;

    char* get() const { return buffer_.get(); }

private:
    static std::unique_ptr<char[]>& spare() {
        thread_local std::unique_ptr<char[]> buffer;
        return buffer;
    }

    std::unique_ptr<char[]> buffer_;
};

// All zeros: what a hole reads as.
alignas(64) constexpr char kZeros[64 * 1024] = {};

void hashZeros(ContentHash::Running& digest, off_t count) {
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(std::min<off_t>(count, sizeof kZeros));
        digest.update(kZeros, piece);
        count -= static_cast<off_t>(piece);
    }
}

// Where the data of a sparse source lies, found from its descriptor. Disabled (everything
// counts as data) without a file system to ask, for a file that takes as much room as its
// length (nothing to skip), and wherever the file system cannot tell.
class Extents {
public:
    Extents(FileSystem* fs, int fd) : fs_(fs), fd_(fd) {
        if (fs_ == nullptr) return;
        struct ::statx status {};
        if (fs_->statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_BLOCKS, &status) < 0) return;
        if (!(status.stx_mask & STATX_BLOCKS) ||
            status.stx_blocks * 512 >= static_cast<std::uint64_t>(status.stx_size)) {
            return;
        }
        position_ = fs_->lseek(fd, 0, SEEK_CUR);
        active_ = position_ >= 0;
        dataEnd_ = position_;
    }

    bool active() const { return active_; }

    // Before a read at the current position: the length of the hole that starts there (0
    // for none), after which the descriptor stands at the data that follows; and how much
    // may be read before the next hole (0: unknown, read on).
    struct Next {
        off_t hole = 0;
        off_t data = 0;
    };
    Next next(const std::filesystem::path& source) {
        if (!active_ || position_ < dataEnd_) return {0, dataEnd_ - position_};
        off_t data = fs_->lseek(fd_, position_, SEEK_DATA);
        if (data == -ENXIO) {
            // No data from here on: a hole to the end, whose length the status tells.
            struct ::statx status {};
            const int rc = fs_->statx(fd_, "", AT_EMPTY_PATH, STATX_SIZE, &status);
            if (rc < 0) throw StorageError::io(source.string(), -rc);
            data = std::max<off_t>(position_, static_cast<off_t>(status.stx_size));
        } else if (data < 0) {
            return giveUp(source);
        }
        off_t end = fs_->lseek(fd_, data, SEEK_HOLE);
        if (end == -ENXIO) end = data;  // at the end: the read that follows finds it
        if (end < 0 || end < data) return giveUp(source);
        const off_t at = fs_->lseek(fd_, data, SEEK_SET);
        if (at < 0) throw StorageError::io(source.string(), static_cast<int>(-at));
        const Next next{data - position_, end - data};
        position_ = data;
        dataEnd_ = end;
        return next;
    }

    void advance(off_t count) { position_ += count; }
    off_t position() const { return position_; }

private:
    // Reads on from where it stands, as if the file had no holes.
    Next giveUp(const std::filesystem::path& source) {
        active_ = false;
        const off_t at = fs_->lseek(fd_, position_, SEEK_SET);
        if (at < 0) throw StorageError::io(source.string(), static_cast<int>(-at));
        return {};
    }

    FileSystem* fs_;
    int fd_;
    bool active_ = false;
    off_t position_ = 0;
    off_t dataEnd_ = 0;
};

}  // namespace

FileStream FileStream::over(std::shared_ptr<FileSystem> fileSystem) {
    FileStream stream;
    stream.seeking = fileSystem.get();
    stream.read = [fileSystem](int fd, void* buffer, size_t count) {
        return fileSystem->read(fd, buffer, count);
    };
    stream.write = [fileSystem](int fd, const void* bytes, size_t count) {
        return fileSystem->write(fd, bytes, count);
    };
    return stream;
}

int writeAll(const std::function<ssize_t(int, const void*, size_t)>& write, int fd,
             const void* bytes, size_t count) {
    const char* cursor = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t written = write(fd, cursor, count);
        if (written == -EINTR) continue;
        if (written < 0) return static_cast<int>(written);
        if (written == 0) return -EIO;
        cursor += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

int FileStream::openRegularForReading(FileSystem& fs, const std::filesystem::path& source) {
    int fd = openNoSymlinks(fs, source, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (isLinkRefusal(fd)) throw StorageError::symbolicLink(source.string());
    if (fd < 0) throw StorageError::io(source.string(), -fd);
    UniqueFd owned(fs, fd);
    struct ::statx status {};
    int rc = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (rc < 0) throw StorageError::io(source.string(), -rc);
    if (!S_ISREG(status.stx_mode)) throw StorageError::io(source.string(), EINVAL);
    return owned.release();
}

std::string FileStream::consume(FileSystem& fs, const std::filesystem::path& source,
                                std::optional<int> into,
                                const std::filesystem::path& target) const {
    UniqueFd fd(fs, openRegularForReading(fs, source));
    // Only a hint: reading works the same without it.
    (void)fs.fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return consume(fd.get(), source, into, target);
}

std::string FileStream::consume(int sourceFd, const std::filesystem::path& source,
                                std::optional<int> into,
                                const std::filesystem::path& target) const {
    const LentBuffer buffer;
    ContentHash::Running digest;
    Extents extents(seeking, sourceFd);
    // The target ends in a hole whose length only its final size gives.
    bool holeAtEnd = false;
    while (true) {
        std::size_t wanted = kBufferSize;
        if (extents.active()) {
            const Extents::Next next = extents.next(source);
            if (next.hole > 0) {
                hashZeros(digest, next.hole);
                if (into) {
                    const off_t moved = seeking->lseek(*into, next.hole, SEEK_CUR);
                    if (moved < 0)
                        throw StorageError::io(target.string(), static_cast<int>(-moved));
                    holeAtEnd = true;
                }
            }
            if (next.data > 0)
                wanted = static_cast<std::size_t>(std::min<off_t>(next.data, kBufferSize));
        }
        ssize_t count = read(sourceFd, buffer.get(), wanted);
        if (count == -EINTR) continue;
        if (count < 0) throw StorageError::io(source.string(), static_cast<int>(-count));
        if (count == 0) break;
        extents.advance(count);
        digest.update(buffer.get(), static_cast<size_t>(count));
        if (into) {
            int rc = writeAll(write, *into, buffer.get(), static_cast<size_t>(count));
            if (rc < 0) throw StorageError::io(target.string(), -rc);
            holeAtEnd = false;
        }
    }
    if (into && holeAtEnd) {
        const off_t length = seeking->lseek(*into, 0, SEEK_CUR);
        int rc = length < 0 ? static_cast<int>(length) : seeking->ftruncate(*into, length);
        if (rc < 0) throw StorageError::io(target.string(), -rc);
    }
    return digest.finish();
}

std::string readAll(FileSystem& fs, const std::filesystem::path& url, std::size_t limit) {
    UniqueFd fd(fs, FileStream::openRegularForReading(fs, url));
    std::string content;
    // Room for the whole file at once: growing a large content step by step copies it over
    // and over. The size is only a hint; the file may still change while it is read.
    struct ::statx status {};
    if (fs.statx(fd.get(), "", AT_EMPTY_PATH, STATX_SIZE, &status) == 0 &&
        status.stx_size <= limit) {
        content.reserve(static_cast<std::size_t>(status.stx_size));
    }
    char buffer[64 * 1024];
    // One byte past the limit tells a file that is too long from one that fits exactly.
    while (content.size() <= limit) {
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - content.size());
        const ssize_t count = fs.read(fd.get(), buffer, wanted);
        if (count == -EINTR) continue;
        if (count < 0) throw StorageError::io(url.string(), static_cast<int>(-count));
        if (count == 0) return content;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    throw StorageError::io(url.string(), EFBIG);
}

}  // namespace velto::storage
