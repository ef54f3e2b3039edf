#include "VeltoCore/Journal/Plan/PlanFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

std::exception_ptr systemError(int error) {
    return std::make_exception_ptr(std::system_error(error, std::generic_category()));
}

struct Existing {
    std::filesystem::path url;
    storage::FileStatus status;
};

// The path itself or its nearest existing ancestor, each level reached without following a
// link: StorageError::symbolicLink for `url` when a link is in the way, StorageError::io for
// the level that cannot be examined.
Existing nearestExisting(storage::FileSystem& fs, const std::filesystem::path& url) {
    std::string current = storage::PathAlias::standardized(url);
    for (;;) {
        int fd = storage::openNoSymlinks(fs, current, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            storage::UniqueFd owner(fs, fd);
            struct ::statx record {};
            int rc = fs.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, storage::kStatusMask,
                              &record);
            if (rc < 0) throw storage::StorageError::io(current, -rc);
            storage::FileStatus status = storage::FileStatus::from(record);
            if (status.isSymlink()) throw storage::StorageError::symbolicLink(url.string());
            return Existing{std::filesystem::path(current), status};
        }
        if (storage::isLinkRefusal(fd)) throw storage::StorageError::symbolicLink(url.string());
        if ((fd != -ENOENT && fd != -ENOTDIR) || current == "/") {
            throw storage::StorageError::io(current, -fd);
        }
        auto slash = current.rfind('/');
        current.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace

PlanFiles::PlanFiles(std::shared_ptr<storage::FileSystem> fileSystem)
    : fileSystem_(std::move(fileSystem)), names_(*fileSystem_) {}

void PlanFiles::rethrowConverted(const std::filesystem::path& url) {
    try {
        throw;
    } catch (const storage::StorageError& error) {
        throwCoreError(error, url);
    } catch (const std::system_error&) {
        throw EditorError::io(url, std::current_exception());
    }
}

void PlanFiles::checkedText(const std::filesystem::path& url) {
    const std::string& text = url.native();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
        !base::isValidUtf8(text)) {
        throw JournalError::unsafePath(url);
    }
    for (std::size_t start = 1; start <= text.size();) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash - start == 2 && text.compare(start, 2, "..") == 0) {
            throw JournalError::unsafePath(url);
        }
        start = slash + 1;
    }
}

std::filesystem::path PlanFiles::onDisk(const std::filesystem::path& url) const {
    auto resolved = names_.resolve(url);
    if (resolved) return std::move(*resolved);
    const auto& failure = resolved.error();
    if (failure.kind == storage::NameResolver::Failure::Kind::ambiguous) {
        throw JournalError::conflict(failure.at);
    }
    throw JournalError::io(failure.at, failure.error);
}

const std::filesystem::path& PlanFiles::diskPath(const std::filesystem::path& url,
                                                 std::filesystem::path& spare) const {
    if (base::isAscii(url.native())) return url;
    spare = onDisk(url);
    return spare;
}

void PlanFiles::requireNoLinks(const std::filesystem::path& url,
                               const std::filesystem::path& asked) const {
    // The look-up stops at the first missing component or non-folder, having refused a
    // link on every component before it: the part that exists holds no link.
    int fd = storage::openNoSymlinks(*fileSystem_, url, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        int closed = fileSystem_->close(fd);
        if (closed < 0) throw JournalError::io(asked, -closed);
        return;
    }
    if (storage::isLinkRefusal(fd)) throw JournalError::unsafePath(asked);
    if (fd == -ENOENT || fd == -ENOTDIR) return;
    throw JournalError::io(asked, -fd);
}

void PlanFiles::checked(const std::filesystem::path& url) const {
    checkedText(url);
    std::filesystem::path spare;
    requireNoLinks(diskPath(url, spare), url);
}

int PlanFiles::statusOf(const std::filesystem::path& url, storage::FileStatus& status) const {
    struct ::statx record {};
    int rc = fileSystem_->statx(AT_FDCWD, storage::systemPath(url).c_str(), AT_SYMLINK_NOFOLLOW,
                                storage::kStatusMask, &record);
    if (rc < 0) return rc;
    status = storage::FileStatus::from(record);
    return 0;
}

std::optional<storage::FileStatus> PlanFiles::info(const std::filesystem::path& url) const {
    // The open below refuses a link on every component, and meets a link on the existing
    // part before it can fail for a missing one: it is the link check and the look-up at
    // once, on the one descriptor that is then examined.
    checkedText(url);
    storage::FileSystem& fs = *fileSystem_;
    std::filesystem::path spare;
    int fd = storage::openNoSymlinks(fs, diskPath(url, spare), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (fd == -ENOENT || fd == -ENOTDIR) return std::nullopt;
        if (storage::isLinkRefusal(fd)) throw JournalError::unsafePath(url);
        throw JournalError::io(url, -fd);
    }
    storage::UniqueFd owner(fs, fd);
    struct ::statx record {};
    int rc = fs.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, storage::kStatusMask, &record);
    if (rc < 0) throw JournalError::io(url, -rc);
    storage::FileStatus status = storage::FileStatus::from(record);
    if (status.isSymlink()) throw JournalError::unsafePath(url);
    return status;
}

std::optional<storage::FileStatus> PlanFiles::infoIn(int folderFd, const std::string& name,
                                                     const std::filesystem::path& url) const {
    struct ::statx record {};
    int rc = fileSystem_->statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, storage::kStatusMask,
                                &record);
    if (rc == -ENOENT || rc == -ENOTDIR) return std::nullopt;
    if (rc < 0) throw JournalError::io(url, -rc);
    storage::FileStatus status = storage::FileStatus::from(record);
    if (status.isSymlink()) throw JournalError::unsafePath(url);
    return status;
}

bool PlanFiles::exists(const std::filesystem::path& url) const {
    std::filesystem::path disk = url;
    try {
        disk = onDisk(url);
    } catch (const JournalError& error) {
        // Two equivalent spellings: something is certainly there.
        if (error.kind() == JournalError::Kind::conflict) return true;
    }
    storage::FileStatus status;
    return statusOf(disk, status) == 0;
}

void PlanFiles::requireWritable(const std::filesystem::path& url,
                                const std::filesystem::path& at) const {
    storage::FileSystem& fs = *fileSystem_;
    auto writable = [&](const std::filesystem::path& path, const storage::FileStatus& status) {
        if ((status.mode & 0222) == 0) return false;
        return fs.faccessat(AT_FDCWD, storage::systemPath(path).c_str(), W_OK,
                            AT_SYMLINK_NOFOLLOW) == 0;
    };
    converting(at, [&] {
        std::filesystem::path disk = onDisk(url);
        Existing found = nearestExisting(fs, disk);
        if (!writable(found.url, found.status)) {
            throw storage::StorageError::notWritable(found.url.string());
        }
        // A missing item is written through its nearest existing ancestor alone.
        const std::string asked = storage::PathAlias::canonical(disk);
        if (storage::PathAlias::canonical(found.url) != asked || asked == "/") return;
        std::filesystem::path parent = std::filesystem::path(asked).parent_path();
        storage::FileStatus status;
        int rc = statusOf(parent, status);
        if (rc < 0) throw storage::StorageError::io(parent.string(), -rc);
        if (status.isSymlink()) throw storage::StorageError::symbolicLink(parent.string());
        if (!writable(parent, status)) throw storage::StorageError::notWritable(parent.string());
    });
}

std::uint64_t PlanFiles::deviceContaining(const std::filesystem::path& url,
                                          const std::filesystem::path& at) const {
    return converting(at, [&] { return nearestExisting(*fileSystem_, onDisk(url)).status.device; });
}

StepIdentity PlanFiles::diskIdentity(const std::filesystem::path& url) const {
    auto status = info(url);
    if (!status) throw JournalError::conflict(url);
    if (status->isDirectory()) checked(url / BubbleMarker::fileName);
    JournalIdentity read = JournalIdentity::read(url, *fileSystem_);
    StepIdentity identity;
    identity.marker = read.marker;
    identity.generation = read.generation;
    return identity;
}

std::vector<std::filesystem::path> PlanFiles::children(const std::filesystem::path& url) const {
    std::filesystem::path disk = onDisk(url);
    std::vector<std::string> names = listNames(url, disk);
    std::vector<std::filesystem::path> result;
    result.reserve(names.size());
    for (const auto& name : names)
        result.push_back(disk / name);
    return result;
}

std::vector<std::string> PlanFiles::childNames(const std::filesystem::path& url) const {
    return listNames(url, onDisk(url));
}

std::vector<JournalItem::Child> PlanFiles::childEntries(const std::filesystem::path& url) const {
    return listEntries(url, onDisk(url));
}

std::vector<std::string> PlanFiles::listNames(const std::filesystem::path& url,
                                              const std::filesystem::path& disk) const {
    std::vector<JournalItem::Child> listed = listEntries(url, disk);
    std::vector<std::string> result;
    result.reserve(listed.size());
    for (auto& child : listed)
        result.push_back(std::move(child.name));
    return result;
}

std::vector<JournalItem::Child> PlanFiles::listEntries(const std::filesystem::path& url,
                                                       const std::filesystem::path& disk) const {
    storage::FileSystem& fs = *fileSystem_;
    int fd = storage::openNoSymlinks(fs, disk, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (storage::isLinkRefusal(fd)) throw JournalError::unsafePath(url);
        throw EditorError::io(url, systemError(-fd));
    }
    storage::UniqueFd owner(fs, fd);
    auto listed = JournalItem::listFolder(fs, fd, disk);
    if (!listed) throw EditorError::io(url, systemError(listed.error()));
    return std::move(*listed);
}

std::string PlanFiles::digest(const std::filesystem::path& url) const {
    return JournalTreeManifest::hash(url, *fileSystem_);
}

bool PlanFiles::sameItem(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return JournalIdentity::sameItem(a, b, *fileSystem_);
}

PlanFiles::RegularFile::~RegularFile() {
    if (fd >= 0) fs->close(fd);
}

PlanFiles::RegularFile PlanFiles::openRegularFile(const std::filesystem::path& url) const {
    storage::FileSystem& fs = *fileSystem_;
    std::filesystem::path spare;
    const std::filesystem::path& disk = diskPath(url, spare);
    int fd = storage::openNoSymlinks(fs, disk, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int error = -fd;
        if (error == ENOENT || error == ENOTDIR) throw JournalError::conflict(url);
        if (storage::isLinkRefusal(fd)) {
            // A link on the folders above makes the location unsafe; the item itself being
            // a link only means it is not the regular file the plan expects.
            try {
                requireNoLinks(disk.parent_path(), url.parent_path());
            } catch (const JournalError& failure) {
                if (failure.kind() == JournalError::Kind::unsafePath) throw;
            }
            throw JournalError::conflict(url);
        }
        storage::FileStatus status;
        if (statusOf(disk, status) < 0 || !status.isRegular()) throw JournalError::conflict(url);
        throw JournalError::io(url, error);
    }
    RegularFile file(fs, fd);
    examineOpened(file, url);
    return file;
}

PlanFiles::RegularFile PlanFiles::openRegularFileIn(int folderFd, const std::string& name,
                                                    const std::filesystem::path& url) const {
    storage::FileSystem& fs = *fileSystem_;
    // One component below a folder held open: no link can lie on the way, only at the item.
    int fd = fs.openat(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        int error = -fd;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
            throw JournalError::conflict(url);
        }
        struct ::statx record {};
        if (fs.statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &record) < 0 ||
            !S_ISREG(record.stx_mode)) {
            throw JournalError::conflict(url);
        }
        throw JournalError::io(url, error);
    }
    RegularFile file(fs, fd);
    examineOpened(file, url);
    return file;
}

std::optional<PlanFiles::OpenedFile> PlanFiles::openPlainFileIn(int folderFd,
                                                                const std::string& name) const {
    storage::FileSystem& fs = *fileSystem_;
    // A link at the entry fails the open (ELOOP) instead of being followed, and a FIFO opens
    // at once without a writer: both are then refused by the caller's look at the entry.
    int fd = fs.openat(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return std::nullopt;
    OpenedFile file{storage::UniqueFd(fs, fd), {}};
    struct ::statx record {};
    if (fs.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &record) < 0) return std::nullopt;
    file.status = storage::FileStatus::from(record);
    if (!file.status.isRegular()) return std::nullopt;
    return file;
}

void PlanFiles::examineOpened(RegularFile& file, const std::filesystem::path& url) const {
    struct ::statx record {};
    int rc = fileSystem_->statx(file.fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &record);
    if (rc < 0) throw JournalError::io(url, -rc);
    if (!S_ISREG(record.stx_mode)) throw JournalError::conflict(url);
    file.size = static_cast<std::int64_t>(record.stx_size);
}

std::int64_t PlanFiles::stream(
    int fd, const std::filesystem::path& url, std::optional<std::int64_t> limit,
    const std::function<void(std::span<const std::uint8_t>)>& sink) const {
    std::size_t size = kReadSize;
    if (limit) size = static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, kReadSize));
    std::vector<std::uint8_t> buffer(size);
    std::int64_t total = 0;
    while (!limit || total < *limit) {
        std::size_t wanted = size;
        if (limit) wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, *limit - total));
        ssize_t got = fileSystem_->read(fd, buffer.data(), wanted);
        if (got == -EINTR) continue;
        if (got < 0) throw JournalError::io(url, static_cast<int>(-got));
        if (got == 0) break;
        sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        total += got;
    }
    return total;
}

std::vector<std::uint8_t> PlanFiles::readPrefix(int fd, std::int64_t count,
                                                const std::filesystem::path& url) const {
    std::vector<std::uint8_t> out;
    if (count <= 0) return out;
    if (count <= static_cast<std::int64_t>(kReadSize)) {
        // Small enough to read in place, without a buffer between.
        out.resize(static_cast<std::size_t>(count));
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t read = fileSystem_->read(fd, out.data() + got, out.size() - got);
            if (read == -EINTR) continue;
            if (read < 0) throw JournalError::io(url, static_cast<int>(-read));
            if (read == 0) throw JournalError::conflict(url);
            got += static_cast<std::size_t>(read);
        }
        return out;
    }
    out.reserve(static_cast<std::size_t>(count));
    std::int64_t got = stream(fd, url, count, [&](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
    });
    if (got < count) throw JournalError::conflict(url);
    return out;
}

std::vector<std::uint8_t> PlanFiles::readWhole(const std::filesystem::path& url) const {
    return withRegularFile(url, [&](int fd, std::int64_t size) {
        std::vector<std::uint8_t> out;
        out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
        stream(fd, url, std::nullopt, [&](std::span<const std::uint8_t> piece) {
            out.insert(out.end(), piece.begin(), piece.end());
        });
        return out;
    });
}

}  // namespace velto::core
