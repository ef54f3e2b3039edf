#pragma once

// Replacing, copying, renaming, removing and syncing files crash-safely.

#include <filesystem>
#include <string_view>

#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"

namespace velto::storage {

class AtomicFile {
public:
    explicit AtomicFile(StorageEnvironment environment);
    AtomicFile(StagedWrite staged, FileStream stream);

    // Replaces the content of `to` with `bytes` through a staging file.
    WriteReceipt write(std::string_view bytes, const std::filesystem::path& to,
                       Durability durability,
                       const CreationMode& mode = CreationMode::systemDefault(),
                       const Staging& staging = Staging::unique()) const;
    // Makes `to` a copy of the regular file `from` (cloned where the volume allows, with the
    // source's times). A source that is not a regular file fails with
    // StorageError::io(from, EINVAL) before anything is created.
    WriteReceipt replace(const std::filesystem::path& from, const std::filesystem::path& to,
                         Durability durability,
                         const CreationMode& mode = CreationMode::systemDefault(),
                         const Staging& staging = Staging::unique()) const;
    // Exclusive rename: StorageError::io(to, EEXIST) when `to` exists;
    // StorageError::crossVolume across volumes. Both folders are synced.
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Renames an item onto another spelling of itself (letter case or Unicode form). An
    // existing `to` must be that same item (same folder, equal names after case folding and
    // normalisation, same identity, not a second hard link); anything else there is left
    // alone and the call fails with StorageError::io(to, EEXIST).
    void renameSameItem(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Removes a file; the folder is synced unless `visible`.
    void remove(const std::filesystem::path& url, Durability durability) const;
    // Brings an existing regular file to `durability` without changing it.
    WriteReceipt::Synced synchronize(const std::filesystem::path& url, Durability durability) const;

    const StagedWrite& staged() const { return staged_; }
    const FileStream& stream() const { return stream_; }

private:
    void renameImpl(const std::filesystem::path& from, const std::filesystem::path& to,
                    bool exclusive) const;

    StagedWrite staged_;
    FileStream stream_;
};

}  // namespace velto::storage
