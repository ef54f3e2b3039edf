#pragma once

// The Bubble store's own access to the internal data package: the settings file and the
// inbox boards of a library, the listing of internal folders, validated reads, atomic
// writes, origin records, orphan stamps and clones. The record journal uses it to find a
// library's settings file and to validate, read and list internal files.
//
// The package folder is opened once, as a trusted root of the path guard held for as long
// as this value or a copy of it lives: every path below it is then resolved from that
// descriptor, beneath it and with no symbolic link allowed, so a link planted inside the
// package can never redirect an access. A path with a ".." component is refused before
// anything else: it is never resolved as text. Names are compared in NFC: a name finds its
// other spelling on disk, and a folder holding both spellings of it is refused.
//
// The writing operations run inside named entries of the library gate (re-entering a lease
// the caller holds) and report each write and clone to the integrity service. Writes go
// through StoreAtomicFile: nothing is synced, so a power failure may lose a write but never
// leaves it half done. Missing parent folders are made and, when the write fails, removed
// again while still empty.
//
// Failures: BubbleStoreError from the validation and the reads (`invalidPath` for a path
// that is no internal path or leads through a link, `io` for a failure of the file system);
// the other failures as their layer reports them; EditorError::rollback when the clean-up
// after a failure fails too.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryGate;

class StoreFiles {
public:
    using Time = BubbleOrigin::Time;

    // Opens the package folder of `layout` through the environment's file system, for
    // reading only: the writing operations of the result fail with std::logic_error.
    // BubbleStoreError::io (the package folder, the storage failure as its cause) when the
    // folder cannot be opened.
    static StoreFiles open(StoreLayout layout, storage::StorageEnvironment environment);
    // The same for reading and writing: writes run in entries of `gate`, touches are counted
    // in `counters`, writes and clones are reported to `integrity`.
    static StoreFiles open(StoreLayout layout, storage::StorageEnvironment environment,
                           std::shared_ptr<LibraryGate> gate,
                           std::shared_ptr<StoreCounters> counters,
                           std::shared_ptr<const IntegrityAccepting> integrity);

    // The store folder: one internal folder per Bubble, named by its UUID in lower case.
    const std::filesystem::path& root() const { return root_; }
    const StoreLayout& layout() const { return layout_; }
    // What every access goes through: its file system, sync policy and clock.
    const storage::StorageEnvironment& environment() const { return environment_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    const std::shared_ptr<StoreCounters>& counters() const { return counters_; }
    // The validated access to the internal folders, on this value's trusted root.
    const BubbleStorage& bubbleStorage() const { return storage_; }

    // The library's settings file; the library's journal folder lies beside it.
    std::filesystem::path libraryFile(const storage::LibraryRoot& library) const {
        return layout_.libraryFile(library);
    }
    // The same for a library folder as spelled: its links are resolved now, so every
    // spelling of one folder names one file.
    std::filesystem::path libraryFile(const std::filesystem::path& library) const;
    // The boards of the library folder that belong to no Bubble, keyed by the folder as
    // spelled.
    std::filesystem::path libraryBoards(const std::filesystem::path& library) const {
        return layout_.libraryBoards(library);
    }

    // The UUIDs of the folders in `root` named by one (either case), in listing order;
    // anything else there, links included, is passed over. Empty when `root` is missing.
    std::vector<base::Uuid> uuids() const;
    // `url` standardised and spelled as on disk, when it lies strictly below the package
    // folder, has no ".." component and no symbolic link on the part that exists.
    // invalidPath (`url`, or the link found on the way) otherwise; io (the standardised
    // path) when the disk cannot be examined.
    std::filesystem::path checked(const std::filesystem::path& url) const;
    // The bytes of the regular file at `url`, or nothing when no file is there. Read
    // without following a link, without blocking on anything but a regular file, up to a
    // bound far above anything the package keeps. io (the file, the cause) otherwise.
    std::optional<std::string> read(const std::filesystem::path& url) const;
    // The Bubble's origin record; nothing when it has none. A damaged record fails with the
    // decoder's error.
    std::optional<BubbleOrigin> origin(const base::Uuid& uuid) const;

    // Replaces the file at `url` (entry "write"), making missing parent folders, and
    // reports it to the integrity service with the bytes' SHA-256. A failure before the
    // file is in place removes the folders this write made while they are empty.
    void write(std::string_view bytes, const std::filesystem::path& url) const;
    // Keeps the origin record current (entry "touch"): rewritten, and counted, unless it
    // already names the same folder (folded, compared in NFC), the same name and the same
    // OBJ flag (`isOBJContainer`, or the stored one when none is given) and carries no
    // orphan stamp. A touch clears an orphan stamp.
    void touch(const base::Uuid& uuid, const std::filesystem::path& folder, const std::string& name,
               Time now, std::optional<bool> isOBJContainer) const;
    // Stamps the record with `now` as the time its Bubble was first missed (entry
    // "markOrphan"); a stamped record keeps its stamp; a missing one is made with `now` as
    // its `lastSeen` too.
    void markOrphan(const base::Uuid& uuid, Time now) const;
    // Copies the Bubble's internal folder under a new random UUID (entry "clone"), through
    // a temporary folder in `root`, and reports the copy to the integrity service. The copy
    // of the history Bubble loses the meta keys that make it the history Bubble.
    base::Uuid clone(const base::Uuid& uuid) const;
    // The same under the given new UUID.
    base::Uuid clone(const base::Uuid& uuid, const base::Uuid& fresh) const;

private:
    StoreFiles(StoreLayout layout, storage::StorageEnvironment environment,
               std::shared_ptr<LibraryGate> gate, std::shared_ptr<StoreCounters> counters,
               std::shared_ptr<const IntegrityAccepting> integrity, BubbleStorage storage);

    storage::FileSystem& fileSystem() const { return *environment_.fileSystem; }
    // The gate, refusing a store opened for reading.
    LibraryGate& writingGate() const;
    // The link on the way to `candidate` below the package, or `candidate` itself.
    std::filesystem::path linkOnTheWay(const std::filesystem::path& candidate) const;
    // Removes the folders a failed write made (ancestors first in `created`) while they are
    // empty, then throws `failure`; EditorError::rollback when a removal fails.
    [[noreturn]] void rollBack(const std::vector<std::filesystem::path>& created,
                               std::exception_ptr failure) const;

    StoreLayout layout_;
    std::filesystem::path root_;
    storage::StorageEnvironment environment_;
    std::shared_ptr<LibraryGate> gate_;
    std::shared_ptr<StoreCounters> counters_;
    std::shared_ptr<const IntegrityAccepting> integrity_;
    // The internal folders' validated, descriptor-based access, sharing this value's
    // trusted root of the package.
    BubbleStorage storage_;
};

}  // namespace velto::core
