#pragma once

// The locator file of a library move: the move's record alone, in the folder
// "library-moves" of the internal data package, named by the move's id. It is written
// durably before the move's change runs and removed once the move is settled, so a locator
// that is still there at start-up marks a move that an earlier run did not finish.
//
// A locator is trusted only when it names the file it was read from and its storage folders
// are those of its library folders; anything else (a file that is not a record, a link in
// the file's place, a record that breaks those rules) sends the library to recovery with
// whatever the file told. A locator is never written over: a move has a fresh id, so a file
// already at its name belongs to another move and is left for the recovery to look at.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Library/LibraryMove.hpp"
#include "VeltoCore/LibraryGate/LibraryLocation.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

// The rules a locator read back must keep, in the order they are checked.
enum class LibraryMoveInvariant {
    locator,     // `locator` names the file the record was read from
    oldStorage,  // `oldStorage` is the storage folder of `from`
    newStorage,  // `newStorage` is the storage folder of `to`
};

const char* invariantName(LibraryMoveInvariant invariant);

// One locator file as it was found.
struct LibraryMoveLocatorReading {
    std::filesystem::path file;
    // The record; absent when the file holds none (damaged, or not a regular file).
    std::optional<LibraryMove> move;
    // The rules the record breaks.
    std::vector<LibraryMoveInvariant> broken;
    // Why the file holds no record; empty when it does.
    std::string damage;

    bool trusted() const { return move && broken.empty(); }
    // What the recovery is told about this locator: the file, and the move (id, from, to)
    // as the record states it when the file held one.
    LibraryRecoveryFacts recoveryFacts(std::string reason, LibraryRecoveryFacts::Next next) const;
};

class LibraryMoveLocator {
public:
    // Largest locator file read: a record is a few hundred bytes.
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    // The locator file of the move `id` in the package of `layout`.
    static std::filesystem::path file(const StoreLayout& layout, const base::Uuid& id);

    // The storage folder of the library folder `folder`: its key taken from the folder's path
    // with its links resolved as they are now.
    static std::filesystem::path storageOf(const StoreLayout& layout,
                                           const std::filesystem::path& folder,
                                           storage::FileSystem& fs);

    // The rules of the record read from `readFrom` that it breaks; none for a sound record.
    // Paths are compared standardised, "/private/var/" and "/private/tmp/" taken as "/var/"
    // and "/tmp/" (records may come from a system with those aliases).
    static std::vector<LibraryMoveInvariant> broken(const LibraryMove& move,
                                                    const std::filesystem::path& readFrom,
                                                    const StoreLayout& layout,
                                                    storage::FileSystem& fs);

    // Writes `move` into its `locator` file durably (file and folder synced), creating the
    // "library-moves" folder when needed. Fails with StorageError::symbolicLink when a link
    // lies on the path, StorageError::io(EEXIST) when something is already at the file's
    // name (left as it is), and the storage errors of writing.
    static void write(const LibraryMove& move, const storage::StorageEnvironment& environment);

    // Reads the locator file `file` and checks its record; nothing when no file is there.
    // A file that is damaged, too large, a link or no regular file gives a reading without a
    // record; other failures to read (permission, I/O) are thrown as StorageError.
    static std::optional<LibraryMoveLocatorReading> read(const std::filesystem::path& file,
                                                         const StoreLayout& layout,
                                                         storage::FileSystem& fs);
};

}  // namespace velto::core
