#pragma once

// The writer lock of every library journal in a package, held together.
//
// Each library's storage folder ("libraries/<key>") holds its record journal in "journal",
// and a journal open for writing holds an exclusive lock on that folder's writer lock file.
// Holding all of them means that no journal of any library below the given folders, in this
// process or in another instance of Velto, is open for writing, and that none can open until
// the holder is gone: the package may then be migrated, or its format marker raised.
//
// The locks are taken without waiting; one held elsewhere fails the whole construction at
// once with JournalError::busy. A holder is either fully constructed, holding every lock
// that exists below its folders, or not at all: a failure part-way releases the locks
// already taken before it is passed on.

#include <filesystem>
#include <memory>
#include <vector>

#include "VeltoStorage/Files/FileLock.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class PackageWriterLocks {
public:
    // For each of `parents` in turn, the entries of its "libraries" folder in the byte order
    // of their names: a folder holding a "journal" folder has that folder's writer lock file
    // locked (created, for its owner alone, when missing). A parent without "libraries",
    // an entry that is no folder and a folder without "journal" are passed over; a storage
    // folder met twice (through overlapping parents) is locked once. Every path is shown to
    // the running task's reading hook before it is examined.
    // JournalError::busy when a lock is held elsewhere; JournalError::unsafePath when a
    // symbolic link lies on a path examined; JournalError::io (the path, the errno) when a
    // folder cannot be listed, an entry examined or a lock file opened or locked; what the
    // reading hook throws.
    PackageWriterLocks(const std::vector<std::filesystem::path>& parents,
                       std::shared_ptr<storage::FileSystem> fileSystem);
    // Releases every lock, in the order taken.
    ~PackageWriterLocks();
    PackageWriterLocks(const PackageWriterLocks&) = delete;
    PackageWriterLocks& operator=(const PackageWriterLocks&) = delete;

    // The locks held, in the order taken.
    const std::vector<std::shared_ptr<storage::ExclusiveLock>>& locks() const { return locks_; }

private:
    void releaseAll() noexcept;

    std::vector<std::shared_ptr<storage::ExclusiveLock>> locks_;
};

}  // namespace velto::core
