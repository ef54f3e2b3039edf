#pragma once

// The journal's file layer: every byte the journal puts on disk passes through here.
//
// A write or replacement fills a temporary beside the target (the target's name followed by
// ".tmp" unless the caller names one), gives it its permission bits, syncs it with the
// chosen durability, renames it over the target and syncs the target's folder; a move and
// a folder creation sync every folder whose entries they change. At every moment the target
// holds its old content or all of the new; after a return it also survives a crash or
// power loss (when syncs are on).
//
// Every call acts on descriptors: the folder of a path is reached once without following any
// symbolic link (beneath a trusted root where the path lies below one) and the last
// component is acted on through it. Sources are opened without blocking (a FIFO never hangs
// the journal) and must be regular files. Copies stream with a bounded buffer, and a sparse
// source stays sparse.
//
// Nothing is undone after a failure: folders already made stay, a completed rename stays. A
// temporary that a failed write made is removed again. The calls keep no state and take no
// lock; callers never write one target from two threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/Files/SyncOperations.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

class JournalFile {
public:
    enum class Durability {
        full,     // the file's content on the storage medium (fsync)
        barrier,  // ordered before every later write (fdatasync)
    };

    // Every call through `environment`: its file system, and its sync policy for every file
    // and folder sync.
    explicit JournalFile(storage::StorageEnvironment environment);

    // The journal's own environment over `fileSystem`: real syncs when `syncEnabled()`, else
    // record-only with folder syncs noted by the sync audit; the system clock.
    static storage::StorageEnvironment standardEnvironment(
        std::shared_ptr<storage::FileSystem> fileSystem);

    // Whether syncs are made in this process: decided once, at first use, from
    // VELTO_JOURNAL_SYNC (test runs set it to "0").
    static bool syncEnabled();
    // The rule for a value of that variable (null when it is not set): on unless exactly "0".
    static bool syncEnabledBy(const char* variable);

    // Makes sure a folder exists at `url`, creating missing ancestors first, each followed by
    // a sync of its parent. Every folder made gets exactly `permissions` where given (the
    // umask has no say), the default bits otherwise.
    void createDirectory(const std::filesystem::path& url,
                         std::optional<std::uint16_t> permissions = std::nullopt) const;
    // Replaces or creates the file `to` with `data`. Without `permissions` the file gets
    // exactly 0600. A named `temporary` must not exist (JournalError::conflict); the default
    // one is cleared first when a stale file is found (a folder there is
    // JournalError::conflict).
    void write(std::string_view data, const std::filesystem::path& to, Durability durability,
               std::optional<std::uint16_t> permissions = std::nullopt,
               const std::optional<std::filesystem::path>& temporary = std::nullopt) const;
    // Puts into the temporary, open for writing as `fd`.
    using Filling = std::function<void(int fd, const std::filesystem::path& temporary)>;
    // The same with the content that `fill` writes, for a content streamed from elsewhere;
    // what `fill` throws passes on, and the temporary goes.
    void writeStreaming(const Filling& fill, const std::filesystem::path& to, Durability durability,
                        std::optional<std::uint16_t> permissions = std::nullopt,
                        const std::optional<std::filesystem::path>& temporary = std::nullopt) const;
    // Replaces or creates the file `to` with a clone or copy of the regular file `from`, which
    // stays as it is, always with `full` durability. Without `permissions` the copy keeps
    // the source's bits; it always keeps its times. Links on the three paths are refused
    // before anything is written.
    void replace(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::optional<std::uint16_t> permissions = std::nullopt,
                 const std::optional<std::filesystem::path>& temporary = std::nullopt) const;
    // Renames `source` to `destination`, which must not exist (JournalError::io with EEXIST),
    // and syncs the source's folder and then, when it is another, the destination's.
    // JournalError::crossVolume across volumes.
    void move(const std::filesystem::path& source, const std::filesystem::path& destination) const;
    // Syncs the folder's entries; with syncs off, notes the folder with the sync audit
    // instead and fails for nothing.
    void syncDirectory(const std::filesystem::path& url) const;
    // Returns when this process could create, write and replace the item at `url`: an
    // existing item and its folder must be writable, a missing one needs its nearest existing
    // ancestor writable. EditorError::io (the path lacking permission, a no-permission write
    // error) otherwise.
    void checkWritable(const std::filesystem::path& url) const;

    // Unlinks a leftover at the default temporary `temporary` (never followed or emptied: it
    // may be another file's hard link). Nothing there is fine; a folder there is
    // JournalError::conflict, a link on the way ::unsafePath, another failure ::io.
    void clearStaleTemporary(const std::filesystem::path& temporary) const;

    const storage::StorageEnvironment& environment() const { return environment_; }

    // A storage failure of an operation on `at` as the journal reports it: a link as the
    // unsafe path it is, a refused write as the editor's permission error, a failed sync
    // naming the folder or file it was for, anything else naming `at`.
    [[noreturn]] static void throwJournalError(const storage::StorageError& error,
                                               const std::filesystem::path& at);

private:
    void stage(const std::filesystem::path& to, const std::filesystem::path& temporary,
               std::uint16_t mode, Durability durability, int cloneFrom,
               const std::filesystem::path& cloneUrl,
               const std::function<void(int fd, bool isClone)>& fill) const;
    void syncFile(int fd, const std::filesystem::path& temporary, Durability durability) const;

    storage::StorageEnvironment environment_;
    storage::SyncOperations operations_;
};

}  // namespace velto::core
