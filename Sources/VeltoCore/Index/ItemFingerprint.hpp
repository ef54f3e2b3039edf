#pragma once

// What an item on disk looks like, taken right after the application wrote it and again when
// a file event arrives for its path: the two own-write registries call the event an echo of
// their write only while the two agree.
//
// A regular file is its identity (device, inode, birth time) and the SHA-256 of its content;
// a folder is its identity, its modification and status-change times and the names of its
// entries, byte-sorted; nothing at the path is `missing`. Links, devices, pipes and sockets,
// and items that cannot be read, have no fingerprint at all, which matches nothing.
// Contents are hashed by streaming, so a large file costs time but no memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

struct ItemFingerprint {
    struct File {
        storage::FileIdentity identity;
        // 64 lower-case hexadecimal characters.
        std::string sha256;
        friend bool operator==(const File&, const File&) = default;
    };
    struct Directory {
        storage::FileIdentity identity;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;
        // The entries' names as bytes, ascending byte by byte.
        std::vector<std::string> names;
        friend bool operator==(const Directory&, const Directory&) = default;
    };
    struct Missing {
        friend bool operator==(const Missing&, const Missing&) = default;
    };

    std::variant<File, Directory, Missing> value;

    friend bool operator==(const ItemFingerprint&, const ItemFingerprint&) = default;

    // The fingerprint of the item at `url` (links not followed), or nothing when none can be
    // taken: a relative path or one with a ".." component, a link or any other kind of
    // item, a read failure. Never fails.
    static std::optional<ItemFingerprint> of(storage::FileSystem& fs,
                                             const std::filesystem::path& url);
};

}  // namespace velto::core
