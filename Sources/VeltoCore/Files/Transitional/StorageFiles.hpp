#pragma once

// The storage operations the library core uses, bound to one environment, each reporting
// its storage failures as core errors (see StorageError+Core.hpp). Calls block the calling
// thread and take no locks; none retries.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class StorageFiles {
public:
    explicit StorageFiles(storage::StorageEnvironment environment);

    const storage::StorageEnvironment& environment() const { return environment_; }

    // Creates the folder and missing ancestors, each synced into its parent.
    void createDirectory(const std::filesystem::path& folder) const;
    // Writes a file atomically, visible to other processes but not synced, after checking it
    // can be written; missing folders above it are created without syncs. Fails with
    // EditorError::io of the target.
    void writeVisible(std::string_view bytes, const std::filesystem::path& to) const;
    void syncDirectory(const std::filesystem::path& folder) const;
    // Exclusive rename: fails when `to` exists.
    void move(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Makes `to` a fully synced copy of the file `from` with exactly `permissions`, creating
    // its folder chain. Links on either path are refused before anything is written.
    void replace(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::uint16_t permissions) const;

    // Shows the path to the test hook, then refuses a path on which a symbolic link lies.
    static void requireNoSymlinks(storage::FileSystem& fs, const std::filesystem::path& url);
    // The SHA-256 of the file's content, as hexadecimal text.
    static std::string hash(storage::FileSystem& fs, const std::filesystem::path& file);
    // The item's status, not following a final link.
    static storage::FileStatus attributes(storage::FileSystem& fs,
                                          const std::filesystem::path& url);

private:
    storage::StorageEnvironment environment_;
};

}  // namespace velto::core
