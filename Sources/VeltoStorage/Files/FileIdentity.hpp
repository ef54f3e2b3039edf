#pragma once

// What an item is, independent of its name: device, inode and birth time.
//
// Status is read with statx without following a final symbolic link. Where the file
// system keeps no birth time, both birth fields are 0. Device numbers are 64-bit. Every
// query reads through the file system its caller hands it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage {

// The status record of an item itself.
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;  // type and permission bits
    uint64_t linkCount = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    struct timespec accessed {};
    struct timespec modified {};
    struct timespec changed {};
    struct timespec birth {};  // 0/0 where the file system has none

    bool isDirectory() const { return S_ISDIR(mode); }
    bool isRegular() const { return S_ISREG(mode); }
    bool isSymlink() const { return S_ISLNK(mode); }
    uint32_t permissions() const { return mode & 07777; }

    static FileStatus from(const struct ::statx& record);
    // The entry `name` of the open folder `folderFd` itself (a final link is not followed);
    // nothing when it cannot be examined.
    static std::optional<FileStatus> at(FileSystem& fs, int folderFd, const std::string& name);
};

// The statx mask every status read asks for.
inline constexpr unsigned kStatusMask = STATX_BASIC_STATS | STATX_BTIME;

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthSeconds = 0;
    int64_t birthNanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

    static FileIdentity of(const FileStatus& status);

    // Status of the item itself; StorageError::symbolicLink when it is a link,
    // StorageError::io with the errno when it cannot be examined.
    static FileStatus stat(FileSystem& fs, const std::filesystem::path& url);
    static FileIdentity read(FileSystem& fs, const std::filesystem::path& url);
    // Both can be examined and all four fields agree. Never fails; links are compared as
    // the links themselves.
    static bool sameItem(FileSystem& fs, const std::filesystem::path& a,
                         const std::filesystem::path& b);
    // The item can be examined without following a final link (a dangling link exists).
    static bool exists(FileSystem& fs, const std::filesystem::path& url);

    struct Ancestor {
        std::filesystem::path url;
        FileStatus status;
    };
    // The path itself or its nearest existing ancestor, reached without following any
    // link. A link on the path is refused (StorageError::symbolicLink naming `url`); other
    // failures are StorageError::io naming the path that could not be examined.
    static Ancestor ancestor(FileSystem& fs, const std::filesystem::path& url);
    // The device of `ancestor(url)`, so it answers for paths that do not exist yet.
    static uint64_t deviceContaining(FileSystem& fs, const std::filesystem::path& url);

    // {"device":…,"inode":…,"birthSeconds":…,"birthNanoseconds":…}, keys in that order.
    std::string encode() const;
    // All four keys required, each a JSON integer; nothing otherwise.
    static std::optional<FileIdentity> decode(std::string_view json);

    std::size_t hash() const;
};

}  // namespace velto::storage

template <>
struct std::hash<velto::storage::FileIdentity> {
    std::size_t operator()(const velto::storage::FileIdentity& id) const { return id.hash(); }
};
