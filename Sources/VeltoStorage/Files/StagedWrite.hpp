#pragma once

// Crash-safe replacement of a file's content through a staging file.
//
// The new content is written into a staging file beside the target (created with O_EXCL,
// so a leftover or a concurrent writer is never overwritten), given its permission bits,
// synced to the requested durability, renamed over the target in one step, and the
// target's folder is synced. At every moment the target holds its old content or all of
// the new content. A failure removes the staging file again.
//
// The target's folder is resolved once without following any symbolic link and every later
// step acts through that folder's descriptor, so swapping a folder for a link while the
// write runs cannot send it elsewhere.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "VeltoStorage/Files/Durability.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/Files/SyncOperations.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::storage {

// Where the staging file lies.
class Staging {
public:
    enum class Kind { named, unique };

    // Exactly that file, chosen by the caller.
    static Staging named(std::filesystem::path url) { return Staging(Kind::named, std::move(url)); }
    // ".velto-<UPPER-CASE UUID>.tmp" in the target's folder.
    static Staging unique() { return Staging(Kind::unique, {}); }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }

    friend bool operator==(const Staging&, const Staging&) = default;

private:
    Staging(Kind kind, std::filesystem::path url) : kind_(kind), url_(std::move(url)) {}
    Kind kind_;
    std::filesystem::path url_;
};

// Which permission bits (the low twelve bits of the mode) the result gets.
class CreationMode {
public:
    enum class Kind { exact, systemDefault, privateFile };

    // Exactly `mode`, for new and existing targets alike, whatever the umask.
    static CreationMode exact(uint16_t mode) { return CreationMode(Kind::exact, mode); }
    // New: 0666 less the umask. Existing: its bits kept.
    static CreationMode systemDefault() { return CreationMode(Kind::systemDefault, 0); }
    // New: 0600. Existing: its bits kept.
    static CreationMode privateFile() { return CreationMode(Kind::privateFile, 0); }

    Kind kind() const { return kind_; }
    uint16_t mode() const { return mode_; }

    friend bool operator==(const CreationMode&, const CreationMode&) = default;

private:
    CreationMode(Kind kind, uint16_t mode) : kind_(kind), mode_(mode) {}
    Kind kind_;
    uint16_t mode_;
};

class Writability {
public:
    // Fails with StorageError::notWritable naming the item checked when the target (or,
    // when it does not exist, its nearest existing ancestor) or the target's folder has no
    // write bit or refuses writing. Links are refused (StorageError::symbolicLink).
    static void check(FileSystem& fs, const std::filesystem::path& url);
};

// A source to clone from, already open and confirmed to be a regular file.
struct CloneSource {
    int fd = -1;
    std::filesystem::path url;
};

class StagedWrite {
public:
    struct Permissions {
        mode_t create = 0666;  // the mode the staging file is created with
        mode_t set = 0;        // the mode set explicitly afterwards
        bool apply = false;    // whether to set it
    };

    // Makes a copy of the source at `stagingName` in `stagingFolderFd` (created with O_EXCL
    // and `mode`), with the source's access and modification times. 0 or the negated errno;
    // -EEXIST when the staging name is taken. On any other failure nothing is left behind.
    using Clone =
        std::function<int(int sourceFd, int stagingFolderFd, const char* stagingName, mode_t mode)>;
    // The filling step: the staging file's descriptor and whether it is already a clone.
    using Fill = std::function<void(int fd, bool isClone)>;

    // The environment's file system for every call, its syncs and the live clone.
    explicit StagedWrite(StorageEnvironment environment);
    StagedWrite(StorageEnvironment environment, SyncOperations operations, Clone clone);

    // FICLONE, then copy_file_range over the data extents (a sparse source stays sparse);
    // anything else is left to the caller's streamed copy.
    static Clone liveClone(std::shared_ptr<FileSystem> fileSystem);

    template <class F>
    auto run(const std::filesystem::path& target, const Staging& staging, const CreationMode& mode,
             Durability durability, const CloneSource* cloneFrom, F&& fill) const {
        using R = std::invoke_result_t<F&, int, bool>;
        if constexpr (std::is_void_v<R>) {
            return runFill(target, staging, mode, durability, cloneFrom,
                           [&](int fd, bool isClone) { fill(fd, isClone); });
        } else {
            std::optional<R> value;
            WriteReceipt receipt =
                runFill(target, staging, mode, durability, cloneFrom,
                        [&](int fd, bool isClone) { value.emplace(fill(fd, isClone)); });
            return std::pair<R, WriteReceipt>(std::move(*value), receipt);
        }
    }

    WriteReceipt runFill(const std::filesystem::path& target, const Staging& staging,
                         const CreationMode& mode, Durability durability,
                         const CloneSource* cloneFrom, const Fill& fill) const;

    // Makes the staging file's content durable before it is published. A failure is
    // StorageError::io naming the target (nothing has been published yet).
    WriteReceipt::Synced synchronize(int fd, const std::filesystem::path& temporary,
                                     const std::filesystem::path& target,
                                     Durability durability) const;

    // ".velto-<UPPER-CASE UUID>.tmp".
    static std::string uniqueStagingName();

    const StorageEnvironment& environment() const { return environment_; }
    const SyncOperations& operations() const { return operations_; }

private:
    StorageEnvironment environment_;
    SyncOperations operations_;
    Clone clone_;
};

}  // namespace velto::storage
