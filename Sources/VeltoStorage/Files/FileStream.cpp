#include "VeltoStorage/Files/FileStream.hpp"

#include <fcntl.h>

#include <algorithm>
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

}  // namespace

FileStream FileStream::over(std::shared_ptr<FileSystem> fileSystem) {
    FileStream stream;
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
    while (true) {
        ssize_t count = read(sourceFd, buffer.get(), kBufferSize);
        if (count == -EINTR) continue;
        if (count < 0) throw StorageError::io(source.string(), static_cast<int>(-count));
        if (count == 0) break;
        digest.update(buffer.get(), static_cast<size_t>(count));
        if (into) {
            int rc = writeAll(write, *into, buffer.get(), static_cast<size_t>(count));
            if (rc < 0) throw StorageError::io(target.string(), -rc);
        }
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
