#pragma once

// The process-wide Bubble store: per library root it builds and caches the library's record
// journal (with its path-reference index) and its library index wired to a committer over
// the library folder, commits edits made against a library's tree, refreshes and scans
// trees, reports and settles the library's changes, migrates the older inbox layout, sweeps
// junk, finds history candidates, lists, purges and restores orphaned internal folders and
// answers a library's journal counts and health. Still to grow: library moves, settings
// notices, and the path-reference and fix-up summaries.
//
// The operations stand above the journal and the index they build (Store/Operations); this
// header names those types without including them.
//
// Journals and indexes are cached under the library's key: its folder with redirects
// followed, links resolved and standardised, "/private" dropped before "/var/" and "/tmp/".
// Entries are never removed while the store lives.
//
// An actor: one mutex guards the caches and the set of active Bubbles, held only to read or
// change them, never while a journal, an index or a scan runs. Building a journal or an
// index is serialised by a second mutex, held only while one is made (a few descriptors
// opened, nothing read or written), so that two first uses of one root build one.

#include <chrono>
#include <filesystem>
#include <functional>
#include <type_traits>
#include <unordered_set>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Conversation/JunkSweep.hpp"
#include "VeltoCore/Conversation/SessionRecord.hpp"
#include "VeltoCore/Diagnostics/JournalStatus.hpp"
#include "VeltoCore/Editor/EditorWorkspace.hpp"
#include "VeltoCore/Index/LibraryCommitting.hpp"
#include "VeltoCore/Library/Session/LibraryWriteProviding.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleOrphan.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/InternalTamper.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCore/Store/PathFixupTiming.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::base {
class Environment;
}

namespace velto::core {

class AppStateStore;
class ChangeJournal;
class JournalProgress;
class LibraryGate;
class LibraryIndex;
class PathFixupWorker;
class StoreFiles;
struct LibraryHealthReport;
struct ChangeAttention;
enum class ChangeAttentionAction;
struct LibraryRefreshRequest;

class BubbleStore : public std::enable_shared_from_this<BubbleStore>,
                    public LibraryWriteProviding,
                    public JournalStatusSource {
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
        // Whether path fix-ups follow changes by themselves; none: `automaticFixups()`.
        std::optional<bool> autoFixups;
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
    // The same for this process: the root of the store bound to the running task, else from
    // the process environment.
    static std::filesystem::path defaultRoot();

    std::shared_ptr<LibraryGate> gate() const override { return setup_.gate; }
    const StoreLayout& layout() const { return setup_.layout; }
    const storage::StorageEnvironment& environment() const override { return setup_.environment; }
    // The tree cache of the library at `root`: "index.json" beside its "library.json". An
    // older cache "index-<SHA-256 of the standardized root path>.json" (or of the path with
    // its links resolved) beside the store's root is moved there when the file is missing.
    // In the gate entry "libraryCacheURL"; throws the storage errors of those steps
    // (BubbleStoreError::invalidPath for a symbolic link on either place).
    std::filesystem::path libraryCacheURL(const std::filesystem::path& root);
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

    // --- Journals, change status, library indexes and commits -----------------------------

    // What a commit of a body with a value answers: the value, the tree after the change and
    // the Bubbles whose files the body says it changed.
    template <class T>
    struct Commit {
        T value;
        LibraryTree tree;
        std::unordered_set<BubbleID> content;
    };

    // The library folder `url` names now: standardised, "/private" dropped before "/var/"
    // and "/tmp/", and followed to where the library moved in this process. Never fails.
    std::filesystem::path currentLibraryRoot(const std::filesystem::path& url) const;
    // The key journals and indexes of the library at `url` are kept under: its current root,
    // standardised with links resolved, "/private" dropped before "/var/" and "/tmp/".
    std::string libraryKey(const std::filesystem::path& url) const;

    // The record journal of the library at `root`, made on first use (with its
    // path-reference index, the store's trash, and the fix-up hand-over and reference
    // upkeep when automatic fix-ups are on) and kept under the library's key. Opens the
    // library folder and the package as trusted roots and writes nothing; throws when they
    // cannot be opened.
    std::shared_ptr<ChangeJournal> journal(const std::filesystem::path& root);
    // Settles what an interrupted run left in the library's journal, in the gate entry
    // "prepareJournal"; a cached journal whose library folder was removed since it opened it
    // is retired and made anew. Another process holding the journal's lock is no failure
    // here: the library is then used as that process leaves it, and the answer is false;
    // true when this process holds the journal. LibraryError::rootNotFound when the library
    // folder is missing; throws every other failure.
    bool prepareJournal(const std::filesystem::path& url);
    // The change writer of the library that holds `url`, its journal settled first. Throws
    // JournalError::busy while another process holds the journal's lock, and every other
    // failure of the settling.
    std::shared_ptr<ChangePreparing> writer(const std::filesystem::path& url) override;
    // The progress of the changes the library's journal runs; subscribe with `progress()`.
    // Good for the store's life.
    JournalProgress& changeProgress(const std::filesystem::path& url);
    // The questions of the library's stopped changes, its journal prepared first, in the
    // gate entry "changeAttentions".
    std::vector<ChangeAttention> changeAttentions(const std::filesystem::path& url);
    // Answers the question of the stopped change `id` of the library at `root`, in the gate
    // entry "resolveAttention", under the library index's busy flag: the change is settled
    // as `action` says, the library rescanned, the change's writes acknowledged against the
    // new tree and the tree published. The flag is freed on every path; nothing is
    // acknowledged or published after a failure.
    void resolveAttention(const base::Uuid& id, ChangeAttentionAction action,
                          const std::filesystem::path& root);
    // Rewrites the window state's references to the library's built-in Bubbles after their
    // identities changed, in the gate entry "migrateBuiltinReferences".
    void migrateBuiltinReferences(const std::filesystem::path& root, AppStateStore& state);

    // The library index of the library at `root`, kept under the library's key; otherwise
    // built over a folder source of the resolved root that borrows this store, with a
    // committer bound to it, scan depth 3 and the tree cache at `cacheURL` (none: no cache).
    // Unless `deferRecovery`, the journal is prepared first (`prepareJournal`). In the gate
    // entry "libraryIndex". A cached index is answered whatever the arguments. Throws the
    // gate's refusal and the preparation's failure; nothing is cached then.
    std::shared_ptr<LibraryIndex> libraryIndex(const std::filesystem::path& root,
                                               std::optional<std::filesystem::path> cacheURL,
                                               bool deferRecovery);
    // `libraryIndex` without a cache and with the journal prepared.
    std::shared_ptr<LibraryIndex> index(const std::filesystem::path& root) override;
    // The index kept for the library at `root`; null when none was made. Makes nothing.
    std::shared_ptr<LibraryIndex> existingIndex(const std::filesystem::path& root) override;

    // Runs `body` on a workspace over `tree` in the gate entry "commit": the journal of the
    // tree's library is settled and unfinished inbox adoptions recovered first (a failure
    // there runs no body); the plan the body leaves runs as one change of that journal, with
    // the body's validation made on a scan of the result inside the change; the library is
    // rescanned where the body says (or the body's committed tree taken); the change's
    // writes are acknowledged against the new tree, which the journal remembers for the path
    // references, and the files the body wrote are reported to them. Answers the new tree
    // and the body's `content`. Throws the gate's, the journal's, the body's and the scan's
    // errors, and then hands back nothing.
    Committed commit(const LibraryTree& tree, const CommitBody& body);
    // The same for a body that answers a value.
    template <class Body>
    requires(!std::is_void_v<std::invoke_result_t<Body&, EditorWorkspace&>>) auto commit(
        const LibraryTree& tree, Body&& body)
        -> Commit<std::invoke_result_t<Body&, EditorWorkspace&>>;
    // `tree` read again where `request` says, with the store's active Bubbles, in the gate
    // entry "refresh". Throws the journal's, the scan's and the gate's errors.
    LibraryTree refresh(const LibraryTree& tree, const LibraryRefreshRequest& request);
    // The internal settings of the Bubble `uuid` and the files `references` changed: every
    // index whose current tree holds that Bubble processes them as file events, one index
    // after another. The first failure is thrown; later indexes are then not told.
    void notifyMetadata(const base::Uuid& uuid,
                        const std::vector<std::filesystem::path>& references);
    // Settles the adoptions of inbox conversations that an earlier run left unfinished (of
    // the library at `root`, of every library when none), in the gate entry
    // "recoverInboxAdoptions", and answers the conversations settled. Still to grow: the
    // adoptions themselves; nothing is unfinished yet.
    std::vector<base::Uuid> recoverInboxAdoptions(const std::optional<std::filesystem::path>& root);

    // Inbox conversations of the older layout and their adoptions.
    // Moves the hidden data of the library's inbox working folders into the package, after
    // settling unfinished adoptions, each working folder as one journaled change on the
    // library's journal. Never throws: failures are logged and the folders left for the
    // next scan.
    void cleanupLegacyInbox(const std::filesystem::path& library);

    // The tree of the library at `root`, with `depth` levels of plain folders searched for
    // OBJ folders, in the gate entry "scan": the library's record journal is made ready
    // first (nested entry "prepareJournal"), the scan counted, the older inbox layout
    // migrated and the library read through its journal. While another process holds the
    // journal, the library is only read. Throws the gate's refusal, the preparation's and the
    // scan's errors; a scan whose preparation failed is not counted.
    LibraryTree scan(const std::filesystem::path& root, int depth);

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

    const BubbleStorage& storage() const override;
    const std::shared_ptr<StoreCounters>& counters() const override { return counters_; }
    const Recycle& recycle() const override { return setup_.recycle; }
    // Whether changes of this store queue their path fix-ups and keep references up by
    // themselves.
    bool autoFixups() const { return autoFixups_; }

private:
    // The journal of the library at `root`; a cached one whose library folder was removed
    // since it opened it is retired and made anew. LibraryError::rootNotFound when the
    // folder is missing.
    std::shared_ptr<ChangeJournal> openedJournal(const std::filesystem::path& root);
    // A fresh scan of the library at `root`, `depth` levels of plain folders deep.
    LibraryTree scanLibrary(const std::filesystem::path& root, int depth = 3) const;
    // Orphans and health: the store's file access, for reading and writing.
    StoreFiles storeFiles() const;

    Setup setup_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ChangeJournal>> journals_;
    std::map<std::string, std::shared_ptr<LibraryIndex>> indexes_;
    std::set<base::Uuid> activeBubbles_;
    std::map<std::string, std::shared_ptr<PathFixupWorker>> workers_;

    // Journals, change status, library indexes and commits.
    // `tree` read again where `request` says through the library's journal.
    LibraryTree rescan(ChangeJournal& journal, const LibraryTree& tree,
                       const LibraryRefreshRequest& request, const std::set<base::Uuid>& active);
    // The tree a commit's validation judges: `tree` read again where `request` says, with
    // every finding that would need a repair refused as a conflict.
    LibraryTree validationScan(const std::filesystem::path& root, const LibraryTree& tree,
                               const LibraryRefreshRequest& request) const;
    std::shared_ptr<LibraryIndex> makeIndex(const std::string& key, storage::LibraryRoot resolved,
                                            std::optional<std::filesystem::path> cacheURL);
    bool autoFixups_ = true;
    std::shared_ptr<StoreCounters> counters_;
    // Old library folder (keyed as `currentLibraryRoot` keys it) to where it lies now.
    std::map<std::string, std::filesystem::path> libraryRedirects_;
    // Serialises the building of journals and indexes.
    std::mutex building_;
    mutable std::optional<BubbleStorage> storage_;
    mutable std::mutex storageMutex_;
};

template <class Body>
requires(!std::is_void_v<std::invoke_result_t<Body&, EditorWorkspace&>>) auto BubbleStore::commit(
    const LibraryTree& tree, Body&& body) -> Commit<std::invoke_result_t<Body&, EditorWorkspace&>> {
    using Value = std::invoke_result_t<Body&, EditorWorkspace&>;
    std::optional<Value> value;
    Committed committed = commit(tree, CommitBody([&](EditorWorkspace& workspace) {
                                     value.emplace(std::invoke(body, workspace));
                                 }));
    return Commit<Value>{std::move(*value), std::move(committed.tree),
                         std::move(committed.changed)};
}

}  // namespace velto::core
