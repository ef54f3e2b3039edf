#pragma once

// The process-wide Bubble store: per library root it builds and caches the library's record
// journal (with its path-reference index) and its library index wired to a committer over
// the library folder, commits edits made against a library's tree, and refreshes trees; it
// lists, purges and restores orphaned internal folders and answers a library's journal
// counts and health. Still to grow: the fix-up workers, library moves, settings notices and
// attention settling, and the path-reference and fix-up summaries.
//
// The operations stand above the journal and the index they build (Store/Operations); this
// header names those types without including them.
//
// An actor: one mutex guards the caches and the set of active Bubbles, held only to read or
// change them, never while a journal, an index or a scan runs. Two first uses of one root at
// the same moment may both build; the first one cached wins and the other is dropped.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Diagnostics/JournalStatus.hpp"
#include "VeltoCore/Conversation/JunkSweep.hpp"
#include "VeltoCore/Conversation/SessionRecord.hpp"
#include "VeltoCore/Index/LibraryCommitting.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleOrphan.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/InternalTamper.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCore/Store/PathFixupTiming.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::base {
class Environment;
}

namespace velto::core {

class ChangeJournal;
class LibraryGate;
class LibraryIndex;
class PathFixupWorker;
class StoreFiles;
struct LibraryHealthReport;
struct LibraryRefreshRequest;

class BubbleStore : public std::enable_shared_from_this<BubbleStore>, public JournalStatusSource {
    struct Key {
        explicit Key() = default;
    };

public:
    // What a store is made from.
    struct Setup {
        // Where the package's Bubble folders lie ("bubbles"); the folder must exist.
        StoreLayout layout;
        storage::StorageEnvironment environment;
        // The gate the store, its indexes and their folder sources share; a new one when null.
        std::shared_ptr<LibraryGate> gate;
        // Told about every write into the package.
        std::shared_ptr<const IntegrityAccepting> integrity;
        // Trash folders whose "files" folder may receive trashed items.
        std::vector<std::filesystem::path> trashRoots;
        // Moves an item to the trash and answers where it went; must not touch a journal.
        std::function<std::filesystem::path(const std::filesystem::path&)> recycle;
    };

    // The result of `commit`: the tree after the change and the Bubbles it changed.
    using Committed = LibraryCommitting::Committed;
    using CommitBody = LibraryCommitting::CommitBody;

    static std::shared_ptr<BubbleStore> make(Setup setup);
    BubbleStore(Key, Setup setup);
    BubbleStore(const BubbleStore&) = delete;
    BubbleStore& operator=(const BubbleStore&) = delete;
    ~BubbleStore();

    // The internal root (the package's "bubbles" folder) of the process-wide store: the
    // root of a contextual store bound for the running task, when given; else VELTO_STORE
    // (a folder path, relative to the current folder when relative, standardised) when
    // `environment` holds it not empty; else "bubbles" in the package folder of
    // LibraryPaths::internalDataDirectory with no support folder. Pure; nothing is created.
    static std::filesystem::path defaultRoot(
        const std::optional<std::filesystem::path>& contextualRoot,
        const base::Environment& environment);
    // The same for this process. No contextual store can be bound yet, so this reads the
    // process environment alone.
    static std::filesystem::path defaultRoot();

    const std::shared_ptr<LibraryGate>& gate() const { return setup_.gate; }
    const StoreLayout& layout() const { return setup_.layout; }
    const storage::StorageEnvironment& environment() const { return setup_.environment; }

    // The record journal of the library at `root`, made on first use (with its
    // path-reference index) and cached under the root's canonical path. Throws when the
    // library folder or the package cannot be opened.
    std::shared_ptr<ChangeJournal> journal(const std::filesystem::path& root);
    // The library index of the library at `root`, cached under the root's canonical path;
    // otherwise built over a folder source of that root that borrows this store, with a
    // committer bound to it, scan depth 3 and cache writes on. Unless `deferRecovery`, the
    // library's journal is recovered first, in the gate entry "prepareJournal". Throws what
    // resolving the root and the recovery throw.
    std::shared_ptr<LibraryIndex> libraryIndex(const std::filesystem::path& root,
                                               std::optional<std::filesystem::path> cacheURL,
                                               bool deferRecovery);
    // The tree cache of the library at `root`: "index.json" beside its "library.json". An
    // older cache "index-<SHA-256 of the standardized root path>.json" (or of the path with
    // its links resolved) beside the store's root is moved there when the file is missing.
    // In the gate entry "libraryCacheURL"; throws the storage errors of those steps
    // (BubbleStoreError::invalidPath for a symbolic link on either place).
    std::filesystem::path libraryCacheURL(const std::filesystem::path& root);
    // `tree` read again where `request` says, in the gate entry "refresh", with the record
    // journal of the tree's root prepared; the echoes of the journal's own writes are
    // acknowledged against the result. Throws the journal's, the scan's and the gate's errors.
    LibraryTree refresh(const LibraryTree& tree, const LibraryRefreshRequest& request);
    // Runs `body` on a working copy of `tree` in the gate entry "commit" and runs the plan it
    // composed as a change of the record journal of the tree's root. Answers the tree after
    // the change and the Bubbles the change concerns. Throws the body's, the gate's and the
    // journal's errors.
    Committed commit(const LibraryTree& tree, const CommitBody& body);
    // The internal folders of the active Bubbles and the folders their origin records name,
    // in no particular order: where fix-ups must not write now. Never throws.
    std::vector<std::filesystem::path> fixupBlockedFolders() const;
    // Replaces the set of active Bubbles. When a Bubble stops being active and automatic
    // fix-ups are on, every fix-up worker is kicked: files it had to leave alone may wait.
    void setActiveBubbles(std::set<base::Uuid> active);

    // The delays every fix-up worker of the store is made with.
    static PathFixupTiming fixupTiming();
    // The fix-up worker of the library at `root`, made on first use over the library's
    // journal, with this store held weakly and `fixupTiming()`, and kept under the journal's
    // root path ("/private" dropped before "/var/" and "/tmp/"). Throws what `journal` throws.
    std::shared_ptr<PathFixupWorker> fixupWorker(const std::filesystem::path& root);
    // Tickets were queued for the library at `root`: unless VELTO_PATH_FIXUPS is "0", its
    // worker is kicked, inside the gate entry "安排路径修复". Failures are logged under
    // "PathFixup", never thrown: the caller's change is done already.
    void queueFixups(const std::filesystem::path& root) noexcept;
    // Whether automatic fix-ups are on for the process (VELTO_PATH_FIXUPS is not "0").
    static bool automaticFixups();

    // Inbox conversations of the older layout and their adoptions.
    // Moves the hidden data of the library's inbox working folders into the package, after
    // settling unfinished adoptions, each working folder as one journaled change on the
    // library's journal. Never throws: failures are logged and the folders left for the
    // next scan.
    void cleanupLegacyInbox(const std::filesystem::path& library);
    // Settles the adoptions of inbox conversations that an earlier run left unfinished, for
    // the library at `root` only when given, in the gate entry "recoverInboxAdoptions", and
    // answers the conversations it settled. Still to grow: adoptions are not recorded yet,
    // so there is none to settle and the answer is empty. Throws the gate's refusal.
    std::vector<base::Uuid> recoverInboxAdoptions(const std::optional<std::filesystem::path>& root);

    // --- Library scans and the process-wide store ---
    // The tree of the library at `root`, with `depth` levels of plain folders searched for
    // OBJ folders, in the gate entry "scan": the library's record journal is made ready
    // first (nested entry "prepareJournal"), then the scan is counted and the library read.
    // Throws the gate's refusal, the preparation's and the scan's errors; a scan whose
    // preparation failed is not counted.
    LibraryTree scan(const std::filesystem::path& root, int depth);
    // The record journal of the library at `root` made ready: its writer lock taken and the
    // changes an earlier run left unfinished settled. A journal that another process holds
    // (JournalError::busy) is left to it: this process then only reads that library, and the
    // answer is false; true when this process holds the journal.
    // LibraryError::rootNotFound when the library folder is missing; every other error of
    // opening and recovering the journal is thrown as it is.
    bool prepareJournal(const std::filesystem::path& root);
    // The counters of the store's own work.
    const std::shared_ptr<StoreCounters>& counters() const { return counters_; }

    // --- Orphans, the installed store, journal status and health --------------------------
    // (Store/Operations/BubbleStore+Orphans.cpp and BubbleStore+Health.cpp)

    // The store bound to the running task, else the one installed for the process. Stops
    // the process when there is neither: code that reaches for the store before start-up
    // has made one is a programming error.
    static std::shared_ptr<BubbleStore> shared();
    // Makes `store` the process's store (a later install replaces it).
    static void install(std::shared_ptr<BubbleStore> store);
    // The store bound for a task and everything it starts; null when none is bound.
    static const base::TaskLocal<std::shared_ptr<BubbleStore>>& contextualStore();

    // Every orphan of the package: the internal folders whose origin record carries an
    // orphan stamp, in the order the store folder lists them. A folder without a record is
    // passed over; a record that cannot be read fails the whole listing with
    // BubbleStoreError::io (invalidPath for a link), one that does not decode with the
    // decoder's error. Entries named like a UUID that are no folder (links included) are no
    // internal folders.
    std::vector<BubbleOrphan> orphans() const;
    // Stamps the Bubble's origin record as an orphan now, in the gate entry "markOrphan";
    // a stamped record keeps its stamp.
    void markOrphan(const base::Uuid& uuid);
    // In the gate entry "purgeOrphans": every orphan stamped at least `olderThan` ago is
    // recycled, its internal folder handed to the store's recycler, unless its last-seen
    // folder is back with a marker naming it: its record is then refreshed for that folder
    // (entry "touch"). BubbleStoreError::recyclerUnavailable when there is something to
    // recycle and no recycler; the first failure ends the pass.
    void purgeOrphans(std::chrono::seconds olderThan);
    // The library a folder about to be restored belongs to: the deepest library whose
    // journal the store holds open and which contains `target`; else the library of the
    // first archived change record that names `uuid` among its subjects and contains
    // `target`; else `target`'s parent folder.
    std::filesystem::path restorationRoot(const std::filesystem::path& target,
                                          const base::Uuid& uuid);
    // Re-links the orphan `uuid` to the new folder `target` (whose parent must be an
    // ordinary folder) as one change of the library's journal, in the gate entry
    // "restoreOrphan", with the library's index held busy from before the change until the
    // rescanned tree is published. Throws the name, path, planning, journal, scan and gate
    // errors unchanged; nothing is written before the change runs.
    void restoreOrphan(const base::Uuid& uuid, const std::filesystem::path& target);
    // The Bubble's origin record; none when it has none.
    std::optional<BubbleOrigin> origin(const base::Uuid& uuid) const;
    // The Bubble's internal folder (with a final separator); nothing is checked on disk.
    std::filesystem::path directory(const base::Uuid& uuid) const;
    // The boards of the library folder `root` that belong to no Bubble.
    std::filesystem::path libraryBoards(const std::filesystem::path& root) const;

    // The record counts of the library's journal folders; a missing folder counts zero.
    // Throws the file system's other failures.
    JournalStatus journalStatus(const std::filesystem::path& root) override;
    // The journal's health check, in the gate entry "runHealthCheck": unforced, a report
    // stored less than a day ago is answered as it is.
    LibraryHealthReport runHealthCheck(const std::filesystem::path& root, bool force = false);
    // The latest stored health report of the library, without a check or a gate entry.
    std::optional<LibraryHealthReport> healthReport(const std::filesystem::path& root) const;
    // The internal files of the library's Bubbles changed outside the application, in the
    // gate entry "checkInternalIntegrity", the journal prepared first.
    std::vector<InternalTamper> checkInternalIntegrity(const std::filesystem::path& root);
    // Puts the file of `tamper` back to its recorded version as one journaled change, in
    // the gate entry "restoreInternalVersion".
    void restoreInternalVersion(const InternalTamper& tamper, const std::filesystem::path& root);

    // History lookup and junk sweep.
    // The inbox conversations of the library at `root` that may be taken into history, newest
    // first, after settling interrupted adoptions (gate entry "historyCandidates"). Throws the
    // gate's refusal and the failures of the search.
    std::vector<SessionRecord> historyCandidates(const std::filesystem::path& root);
    // The Bubble of the library at `root` whose meta names the conversation, read through the
    // library's index (made on first use); none when no Bubble does (gate entry
    // "historyBubble"). Throws the gate's, the index's and the adoptions' failures.
    std::optional<Bubble> historyBubble(const base::Uuid& conversation,
                                        const std::filesystem::path& root);
    // Whether anything exists at the record's working folder; an unreadable path counts as
    // missing.
    bool inboxStillExists(const SessionRecord& record) const;
    // Sweeps the library's junk (gate entry "sweepJunk") for `library` as given.
    JunkSweep::Report sweepJunk(const std::filesystem::path& library, const LibraryTree& tree,
                                const JunkSweep::Keep& keep);
    // Appends the report to the sweep log of the library (gate entry "recordSweep").
    void recordSweep(const JunkSweep::Report& report, const std::filesystem::path& library);
    // The library's recorded sweeps, oldest first.
    std::vector<JunkSweep::Report> sweepLog(const std::filesystem::path& library) const;

private:
    // The key a root is cached under: its canonical path.
    std::string canonicalKey(const std::filesystem::path& root) const;
    // The journal of the library at `root`; a cached one whose library folder was removed
    // since it opened it is retired and made anew. LibraryError::rootNotFound when the
    // folder is missing.
    std::shared_ptr<ChangeJournal> openedJournal(const std::filesystem::path& root);
    // A fresh scan of the library at `root`, `depth` levels of plain folders deep.
    LibraryTree scanLibrary(const std::filesystem::path& root, int depth = 3) const;

    Setup setup_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ChangeJournal>> journals_;
    std::map<std::string, std::shared_ptr<LibraryIndex>> indexes_;
    std::set<base::Uuid> activeBubbles_;
    std::map<std::string, std::shared_ptr<PathFixupWorker>> workers_;
    // Library scans and the process-wide store.
    std::shared_ptr<StoreCounters> counters_ = std::make_shared<StoreCounters>();

    // Orphans and health: the store's file access, for reading and writing.
    StoreFiles storeFiles() const;
};

}  // namespace velto::core
