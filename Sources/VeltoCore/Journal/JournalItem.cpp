#include "VeltoCore/Journal/JournalItem.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

// Whether the open file takes less room than its length: it has holes.
bool isSparse(storage::FileSystem& files, int fd) {
    struct ::statx status {};
    return files.statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_BLOCKS, &status) == 0 &&
           (status.stx_mask & STATX_BLOCKS) &&
           status.stx_blocks * 512 < static_cast<std::uint64_t>(status.stx_size);
}

namespace fs = std::filesystem;

constexpr int kPathOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kReadSize = 1 << 20;
// From this size on a file is hashed on a helper while the next piece is read: the reading
// then costs nothing beside the hash. Below it, starting the helper costs more.
constexpr std::int64_t kHashBesideFrom = 8 << 20;

// How an entry of a given type is opened: a folder for listing, a regular file for reading
// without ever blocking, anything else (a link included) as itself, path-only.
int openFlags(unsigned char type) {
    switch (type) {
        case DT_DIR:
            return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        case DT_REG:
            return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        default:
            return kPathOnly;
    }
}

}  // namespace

fs::path JournalItem::onDisk(const fs::path& url, storage::FileSystem& files) {
    if (base::isAscii(url.native())) return url;
    auto resolved = storage::NameResolver(files).resolve(url);
    if (!resolved) {
        const auto& failure = resolved.error();
        if (failure.kind == storage::NameResolver::Failure::Kind::ambiguous) {
            throw JournalError::conflict(failure.at);
        }
        throw JournalError::io(failure.at, failure.error);
    }
    return std::move(*resolved);
}

JournalItem JournalItem::at(const fs::path& url, storage::FileSystem& files, Access access) {
    const fs::path disk = onDisk(url, files);
    std::string text;
    try {
        text = storage::spelledPath(disk);
    } catch (const storage::StorageError&) {
        throw JournalError::unsafePath(url);
    }
    if (text.empty() || text.front() != '/') throw JournalError::unsafePath(url);

    // The item is opened through its folder, so its own name is never resolved as a path.
    const std::size_t slash = text.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : text.substr(0, slash);
    std::string name = text.substr(slash + 1);
    if (name.empty()) name = ".";  // the top folder "/" itself
    const int dir = storage::openNoSymlinks(files, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir == -ENOENT || dir == -ENOTDIR) {
        JournalItem missing(files, url);
        missing.missingError_ = -dir;
        return missing;
    }
    if (storage::isLinkRefusal(dir)) throw JournalError::unsafePath(url);
    if (dir < 0) throw JournalError::io(url, -dir);
    const storage::UniqueFd owner(files, dir);
    return open(files, dir, name.c_str(), url, DT_UNKNOWN, access);
}

JournalItem JournalItem::child(const Child& child, Access access) const {
    fs::path url = url_ / child.name;
    if (!fd_) throw JournalError::io(url_, EBADF);
    return open(*files_, fd_.get(), child.name.c_str(), std::move(url), child.type, access);
}

JournalItem JournalItem::open(storage::FileSystem& files, int folderFd, const char* name,
                              fs::path url, unsigned char type, Access access) {
    JournalItem item(files, std::move(url));
    auto missing = [&](int error) {
        item.missingError_ = error;
        return std::move(item);
    };
    struct ::statx record {};
    if (access == Access::status) {
        const int rc =
            files.statx(folderFd, name, AT_SYMLINK_NOFOLLOW, storage::kStatusMask, &record);
        if (rc == -ENOENT || rc == -ENOTDIR) return missing(-rc);
        if (rc < 0) throw JournalError::io(item.url_, -rc);
        item.status_ = storage::FileStatus::from(record);
        return item;
    }
    if (type == DT_UNKNOWN) {
        const int rc = files.statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &record);
        if (rc == -ENOENT || rc == -ENOTDIR) return missing(-rc);
        if (rc < 0) throw JournalError::io(item.url_, -rc);
        type = IFTODT(record.stx_mode);
    }
    const int flags = openFlags(type);
    int fd = files.openat(folderFd, name, flags, 0);
    item.readable_ = fd >= 0 && flags != kPathOnly;
    if (fd < 0 && fd != -ENOENT && flags != kPathOnly) {
        // Not readable, or no longer what the listing said (a link or a FIFO put in its
        // place answers ELOOP or ENXIO): what it is now is examined as itself.
        item.openError_ = -fd;
        fd = files.openat(folderFd, name, kPathOnly, 0);
    }
    if (fd == -ENOENT || fd == -ENOTDIR) return missing(-fd);
    if (fd < 0) throw JournalError::io(item.url_, -fd);
    item.fd_ = storage::UniqueFd(files, fd);
    const int rc =
        files.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, storage::kStatusMask, &record);
    if (rc < 0) throw JournalError::io(item.url_, -rc);
    item.status_ = storage::FileStatus::from(record);
    return item;
}

std::vector<JournalItem::Child> JournalItem::children() const {
    if (!readable_ || !status_ || !status_->isDirectory()) {
        throw JournalError::io(url_, openError_ != 0 ? openError_ : ENOTDIR);
    }
    auto listed = listFolder(*files_, fd_.get(), url_);
    if (!listed) throw JournalError::io(url_, listed.error());
    return std::move(*listed);
}

std::expected<std::vector<JournalItem::Child>, int> JournalItem::listFolder(
    storage::FileSystem& files, int folderFd, const fs::path& folder) {
    // Names as Unicode text: compared under canonical equivalence, ordered by the scalar
    // values of their composed form (which UTF-8 bytes order the same way).
    struct Listed {
        std::string key;  // the composed name; empty for an ASCII name, its own
        Child child;
    };
    std::vector<Listed> names;
    bool plain = true;  // every name ASCII: the composed form is the name itself
    const int rc = storage::NameResolver::forEachEntry(
        files, folderFd, [&](std::string_view name, unsigned char type) {
            if (base::isAscii(name)) {
                names.push_back({std::string(), Child{std::string(name), type}});
                return;
            }
            if (!base::isValidUtf8(name)) throw JournalError::unsafePath(folder / name);
            plain = false;
            names.push_back({base::normalizeNFC(name), Child{std::string(name), type}});
        });
    if (rc < 0) return std::unexpected(-rc);
    auto keyOf = [](const Listed& listed) -> const std::string& {
        return listed.key.empty() ? listed.child.name : listed.key;
    };
    if (!plain) {
        // Two spellings of one name: the second in listing order is the one refused.
        std::unordered_set<std::string_view> seen;
        seen.reserve(names.size());
        for (const Listed& listed : names) {
            if (!seen.insert(keyOf(listed)).second) {
                throw JournalError::conflict(folder / listed.child.name);
            }
        }
    }
    std::sort(names.begin(), names.end(),
              [&](const Listed& a, const Listed& b) { return keyOf(a) < keyOf(b); });
    std::vector<Child> result;
    result.reserve(names.size());
    for (Listed& listed : names)
        result.push_back(std::move(listed.child));
    return result;
}

void JournalItem::requireReadableFile() const {
    if (!status_) throw JournalError::io(url_, missingError_);
    if (!status_->isRegular()) throw JournalError::io(url_, EINVAL);
    if (!readable_) throw JournalError::io(url_, openError_ != 0 ? openError_ : EBADF);
}

std::string JournalItem::digest() const {
    requireReadableFile();
    storage::FileSystem& files = *files_;
    storage::FileStream stream;
    stream.read = [&files](int fd, void* buffer, size_t count) {
        return files.read(fd, buffer, count);
    };
    if (status_->size >= kHashBesideFrom) {
        if (!isSparse(files, fd_.get())) return digestHashingBeside();
        // The holes of a large sparse file are hashed as zeros without reading them: reading
        // a hole fills the page cache with zeros, which costs more than hashing them.
        stream.seeking = &files;
    }
    try {
        return stream.consume(fd_.get(), url_, std::nullopt, url_);
    } catch (const storage::StorageError& error) {
        throw JournalError::io(url_, error.errorNumber() != 0 ? error.errorNumber() : EIO);
    }
}

std::string JournalItem::digestHashingBeside() const {
    storage::ContentHash::Background hash(kReadSize);
    for (;;) {
        char* const piece = hash.next();
        const ssize_t count = files_->read(fd_.get(), piece, kReadSize);
        if (count == -EINTR) continue;
        if (count < 0) throw JournalError::io(url_, static_cast<int>(-count));
        if (count == 0) return hash.finish();
        hash.add(static_cast<std::size_t>(count));
    }
}

bool JournalItem::holdsExactly(std::string_view bytes) const {
    requireReadableFile();
    if (status_->size != static_cast<std::int64_t>(bytes.size())) return false;
    // One byte more than expected tells a longer file (one that grew since its status was
    // read) from an equal one.
    std::string content(bytes.size() + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t count = files_->read(fd_.get(), content.data() + got, content.size() - got);
        if (count == -EINTR) continue;
        if (count < 0) throw JournalError::io(url_, static_cast<int>(-count));
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    return got == bytes.size() && std::memcmp(content.data(), bytes.data(), got) == 0;
}

std::optional<base::Uuid> JournalItem::marker() const {
    if (!fd_) throw JournalError::io(url_, missingError_ != 0 ? missingError_ : EBADF);
    return BubbleMarker::read(fd_.get(), url_, *files_);
}

}  // namespace velto::core
