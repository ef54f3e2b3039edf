#pragma once

// Copying one file's content into a staged write, with the SHA-256 of what was copied.

#include <filesystem>
#include <string>

#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"

namespace velto::storage {

class TreeCopy {
public:
    explicit TreeCopy(StorageEnvironment environment);
    TreeCopy(StagedWrite staged, FileStream stream);

    // Streams `from` into a staged write of `to` (never cloned, so the hash is that of the
    // bytes written) and returns that hash. A failing source removes the staging file.
    std::string copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                         const Staging& staging, const CreationMode& mode,
                         Durability durability) const;

private:
    StagedWrite staged_;
    FileStream stream_;
};

}  // namespace velto::storage
