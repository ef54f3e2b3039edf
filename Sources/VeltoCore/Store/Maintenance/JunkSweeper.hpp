#pragma once

// Deletes one library's leftovers for good (no trash, no change plan, no journal): inbox
// conversations that never received a user message, with their working folders in the
// library's inbox, and boards that were never edited; and keeps a log of the sweeps that did
// something in "cleanup.json" of the library's diagnostics folder (pretty, keys sorted, "/"
// unescaped, the newest 30 runs, oldest first).
//
// A sweep runs inside one entry of the library gate, so a library move or recovery waits for it.
// What it finds never makes it fail: whatever cannot be read or judged is kept, and a failed
// deletion is booked in the report's errors.
//
// Agents write into the folders being swept. Every folder is therefore examined and emptied
// through descriptors, never through a symbolic link: the library's ".velto/inbox" and the
// package are opened once, link-refusing, and every entry below is reached relative to its
// folder. A removal unlinks only the entries that were judged, and only while they are still
// the items that were judged (same inode, size and modification time); folders are removed
// bottom-up with rmdir, so a file written after the examination keeps its folder and the
// removal fails with an error in the report instead of losing the file.
//
// A plain value, built anew by the store for every call; it holds no state between calls.

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Conversation/JunkSweep.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryGate;

class JunkSweeper : public JunkSweeping {
public:
    // How many runs the sweep log keeps.
    static constexpr std::size_t kLoggedRuns = 30;

    JunkSweeper(BubbleStorage storage, storage::StorageEnvironment environment,
                std::shared_ptr<LibraryGate> gate);

    // In the gate entry "sweepJunk": the blank boards of the library, of the tree's Bubbles and
    // of the inbox conversations first, then every inbox conversation not kept, in ascending
    // order of its UUID. Throws only the gate's refusal.
    JunkSweep::Report sweep(const std::filesystem::path& library, const LibraryTree& tree,
                            const JunkSweep::Keep& keep) override;
    // In the gate entry "recordSweep": appends the report to the library's sweep log, unless
    // it removed nothing and met no error. A log that does not decode is first moved aside as
    // "cleanup.broken-<UTC time>-<UUID>.json" beside it, then replaced by a log of this report.
    // A link on the log's path, an unreadable log and failed writes are thrown (storage
    // failures as the core's errors for the log); the previous log then stays as it was.
    void record(const JunkSweep::Report& report, const std::filesystem::path& library) override;
    // The recorded reports, oldest first; none for a library never swept. Read and decoding
    // failures are thrown. Takes no gate entry.
    std::vector<JunkSweep::Report> sweepLog(const std::filesystem::path& library) const;

    // The sweep log's location for the library folder (its links resolved).
    std::filesystem::path logLocation(const std::filesystem::path& library) const;
    // The names in the folder that parse as UUIDs (either case), hidden ones included; none for
    // a folder that cannot be listed.
    std::set<base::Uuid> sessionIDs(int folderFd) const;

private:
    struct Places;

    void sweepSession(const base::Uuid& id, const Places& places, const JunkSweep::Keep& keep,
                      JunkSweep::Report& report) const;
    // Removes what `examined` describes, the entry of the folder open as `parentFd`, and books
    // the outcome: `item` on success, the path and the failure's description otherwise.
    bool remove(int parentFd, const JunkSweep::Examined& examined, const std::filesystem::path& url,
                const JunkSweep::Item* item, JunkSweep::Report& report) const;

    storage::FileSystem& files() const { return *environment_.fileSystem; }

    BubbleStorage storage_;
    storage::StorageEnvironment environment_;
    std::shared_ptr<LibraryGate> gate_;
};

}  // namespace velto::core
