#include "VeltoStorage/Files/FileIdentity.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <simdjson.h>

#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

struct timespec toTimespec(const struct ::statx_timestamp& t) {
    struct timespec result {};
    result.tv_sec = t.tv_sec;
    result.tv_nsec = t.tv_nsec;
    return result;
}

// lstat of the system path; the negated errno on failure.
int examine(FileSystem& fs, const std::string& systemPathText, FileStatus& out) {
    struct ::statx record {};
    int rc = fs.statx(AT_FDCWD, systemPathText.c_str(), AT_SYMLINK_NOFOLLOW, kStatusMask, &record);
    if (rc < 0) return rc;
    out = FileStatus::from(record);
    return 0;
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

}  // namespace

FileStatus FileStatus::from(const struct ::statx& record) {
    FileStatus status;
    status.device = makedev(record.stx_dev_major, record.stx_dev_minor);
    status.inode = record.stx_ino;
    status.mode = record.stx_mode;
    status.linkCount = record.stx_nlink;
    status.uid = record.stx_uid;
    status.gid = record.stx_gid;
    status.size = static_cast<int64_t>(record.stx_size);
    status.accessed = toTimespec(record.stx_atime);
    status.modified = toTimespec(record.stx_mtime);
    status.changed = toTimespec(record.stx_ctime);
    if (record.stx_mask & STATX_BTIME) status.birth = toTimespec(record.stx_btime);
    return status;
}

std::optional<FileStatus> FileStatus::at(FileSystem& fs, int folderFd, const std::string& name) {
    struct ::statx record {};
    if (fs.statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatusMask, &record) < 0) {
        return std::nullopt;
    }
    return from(record);
}

FileIdentity FileIdentity::of(const FileStatus& status) {
    return FileIdentity{status.device, status.inode, static_cast<int64_t>(status.birth.tv_sec),
                        static_cast<int64_t>(status.birth.tv_nsec)};
}

FileStatus FileIdentity::stat(FileSystem& fs, const std::filesystem::path& url) {
    FileStatus status;
    int rc = examine(fs, systemPath(url), status);
    if (rc < 0) throw StorageError::io(url.string(), -rc);
    if (status.isSymlink()) throw StorageError::symbolicLink(url.string());
    return status;
}

FileIdentity FileIdentity::read(FileSystem& fs, const std::filesystem::path& url) {
    return of(stat(fs, url));
}

bool FileIdentity::sameItem(FileSystem& fs, const std::filesystem::path& a,
                            const std::filesystem::path& b) {
    FileStatus first, second;
    if (examine(fs, systemPath(a), first) < 0 || examine(fs, systemPath(b), second) < 0) {
        return false;
    }
    return of(first) == of(second);
}

bool FileIdentity::exists(FileSystem& fs, const std::filesystem::path& url) {
    FileStatus status;
    return examine(fs, systemPath(url), status) == 0;
}

FileIdentity::Ancestor FileIdentity::ancestor(FileSystem& fs, const std::filesystem::path& url) {
    // Each level is opened refusing every link on it and examined through that descriptor,
    // so the item answered is the one the link-free walk reached.
    std::string current = PathAlias::standardized(url);
    while (true) {
        int fd = openNoSymlinks(fs, current, O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            UniqueFd owned(fs, fd);
            struct ::statx record {};
            int rc = fs.statx(fd, "", AT_EMPTY_PATH, kStatusMask, &record);
            if (rc < 0) throw StorageError::io(current, -rc);
            return Ancestor{std::filesystem::path(current), FileStatus::from(record)};
        }
        if (isLinkRefusal(fd)) throw StorageError::symbolicLink(url.string());
        if (fd == -ENOENT || fd == -ENOTDIR) {
            if (current == "/" || current.empty()) throw StorageError::io(current, -fd);
            current = parentOf(current);
            continue;
        }
        throw StorageError::io(current, -fd);
    }
}

uint64_t FileIdentity::deviceContaining(FileSystem& fs, const std::filesystem::path& url) {
    return ancestor(fs, url).status.device;
}

std::string FileIdentity::encode() const {
    return fmt::format(R"({{"device":{},"inode":{},"birthSeconds":{},"birthNanoseconds":{}}})",
                       device, inode, birthSeconds, birthNanoseconds);
}

std::optional<FileIdentity> FileIdentity::decode(std::string_view json) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    auto unsignedField = [&](const char* key) -> std::optional<uint64_t> {
        simdjson::dom::element value;
        if (object[key].get(value) != simdjson::SUCCESS) return std::nullopt;
        if (value.is_uint64()) return value.get_uint64().value_unsafe();
        return std::nullopt;
    };
    auto signedField = [&](const char* key) -> std::optional<int64_t> {
        simdjson::dom::element value;
        if (object[key].get(value) != simdjson::SUCCESS) return std::nullopt;
        if (value.is_int64()) return value.get_int64().value_unsafe();
        return std::nullopt;
    };
    auto device = unsignedField("device");
    auto inode = unsignedField("inode");
    auto seconds = signedField("birthSeconds");
    auto nanoseconds = signedField("birthNanoseconds");
    if (!device || !inode || !seconds || !nanoseconds) return std::nullopt;
    return FileIdentity{*device, *inode, *seconds, *nanoseconds};
}

std::size_t FileIdentity::hash() const {
    std::size_t h = std::hash<uint64_t>{}(device);
    for (uint64_t v :
         {inode, static_cast<uint64_t>(birthSeconds), static_cast<uint64_t>(birthNanoseconds)}) {
        h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

}  // namespace velto::storage
