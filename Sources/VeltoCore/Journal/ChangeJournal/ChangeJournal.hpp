#pragma once

// The journal of one library root: every change Velto makes to that library runs through it
// as a change record, saved before any file is touched, carried out step by step, and
// archived into the history or parked with a question when it cannot finish by itself.
//
// A synchronous monitor. One mutex guards all of its state; a public call takes it for the
// whole of its work (a change runs from its first to its last step without letting go), so
// two calls on one journal never interleave and the caller blocks meanwhile: never call it
// on the user-interface thread, use `async` there.
//
// Inside, the operations of a change call each other freely. They take a `Held`, the proof
// that the calling thread holds the lock, so that none of them can be reached without it
// and none takes it a second time. Code that the journal calls while holding the lock (the
// hooks, the recycle function, validations) must never call the same journal again: a debug
// build stops with an assertion when the owning thread tries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VeltoBase/Concurrency/Future.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Index/LibraryIndexTasks.hpp"
#include "VeltoCore/Index/PathReference.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyScanRepairer.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoCore/Journal/JournalProgress.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Runner/JournalPlan.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/Journal/Writer/ChangeSubmitting.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/References/ReferenceMaintenance.hpp"
#include "VeltoCore/Store/InternalTamper.hpp"
#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

class FolderScanner;
struct LibraryMigration;

class ChangeJournal {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the Bubble store gives a journal it makes.
    struct Setup {
        // Opened, so that its links are resolved and it is a trusted root.
        storage::LibraryRoot root;
        StoreFiles store;
        std::shared_ptr<LibraryGate> gate;
        // Trash folders whose "files" folder may receive trashed items.
        std::vector<std::filesystem::path> trashRoots;
        // Moves an item to the trash and answers where it went; may be called from any
        // thread and must not touch the journal.
        StepRunner::Recycle recycle;
        // Told, from any thread, that path fix-ups were queued; empty when automatic fix-ups
        // are off.
        std::function<void()> onFixupsQueued;
        // Every tree remembered for the path references starts an upkeep of them in the
        // background, and file events reach an index not yet built.
        bool automaticReferenceUpkeep = false;
        // Bubbles were in use when the journal was made: the health check waits.
        bool healthBusy = false;
    };

    // Proof that the calling thread holds the journal's lock. Letting it go releases the
    // lock, then hands out the progress published meanwhile, so subscribers never run under
    // the journal's lock.
    class [[nodiscard]] Held {
    public:
        Held(Held&& other) noexcept;
        Held& operator=(Held&&) = delete;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held();

        // Runs `delivery` once the lock is released.
        void deliverAfter(JournalProgress::Delivery delivery);
        // Runs `action` once the lock is released and the deliveries are out; what it throws
        // is logged.
        void runAfter(std::function<void()> action);

    private:
        friend class ChangeJournal;
        explicit Held(ChangeJournal& journal);

        ChangeJournal* journal_;
        std::unique_lock<std::mutex> lock_;
        std::vector<JournalProgress::Delivery> deliveries_;
        std::vector<std::function<void()>> actions_;
    };

    explicit ChangeJournal(Setup setup);
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;
    // Lets go of a held writer lock and ends every progress stream.
    ~ChangeJournal();

    // Takes the lock. Blocks while another thread holds it; a thread that already holds it
    // (code called back by the journal) must not come here.
    Held enter();

    // Runs `body(held)` under the lock on the journal's own queue, with the caller's task
    // context (its library lease, its reading hook), and answers its result as a future.
    template <class F>
    auto async(F&& body) -> base::Future<std::invoke_result_t<std::decay_t<F>&, Held&>> {
        return queue_->submit([this, body = std::forward<F>(body)]() mutable {
            auto held = enter();
            return body(held);
        });
    }

    // --- Identity and paths of the journal ------------------------------------------------

    const LibraryGeneration& generation() const { return generation_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    const std::shared_ptr<JournalTestHooks>& testHooks() const { return testHooks_; }
    // The journal's own paths: the library, the package, the trash roots, the journal folder,
    // and no access roots.
    const JournalPaths& paths() const { return paths_; }
    // The journal folder as it lies now (a running library move may move it).
    std::filesystem::path location() const { return paths_.location->location(); }
    // Whether queued path fix-ups are handed over, and the path references kept up, by
    // themselves.
    bool handsOverFixups() const { return static_cast<bool>(onFixupsQueued_); }
    bool automaticReferenceUpkeep() const { return automaticReferenceUpkeep_; }

    // The journal's paths with the record's access roots, less every root that is only the
    // folder a trash step's item went to (that folder is a trash destination, not a place the
    // change may act in). The other roots keep their order.
    JournalPaths scopedPaths(const ChangeRecord& record) const;

    // The step runner of `record`: its scoped paths and subjects, the journal's test hooks
    // for tree copies, and `recycle` (the journal's own when empty).
    StepRunner runner(const ChangeRecord& record, StepRunner::Recycle recycle = {}) const;

    // The journal's clock (the storage environment's), to the microsecond as dates are kept.
    PlanTime now() const;

    // A step's operation as it was carried out when it ran, else as planned.
    static const JournalOperation& effectiveOperation(const ChangeStep& step);

    // --- State of the journal, read and changed under the lock ----------------------------

    // Progress of the running change and its subscribers.
    JournalProgress& progress() { return *progress_; }

    struct State {
        // Set when the journal was retired; it then no longer takes the writer lock.
        bool retired = false;
        // The locked ".lock" of the journal folder while this journal is its writer; -1 else.
        int lockFD = -1;
        // Crash recovery has run to its end since the writer lock was taken.
        bool prepared = false;
        // The last sequence number handed out; none when not counted yet.
        std::optional<std::int64_t> lastSequence;
        // Records known to lie in "history/".
        std::int64_t retainedCount = 0;
        // The earliest moment at which a history record expires.
        Date pruneAfter = Date::max();
        // A tree scan runs its batch of repairs and migrations; pruning waits for its end.
        bool migrationBatch = false;
        // Parked records are continued or kept without asking where that is safe.
        bool autoSettle = true;
        // The library tree the path references are kept against; none until one is given
        // or scanned.
        std::optional<LibraryTree> referenceTree;
        // The library's health check waits while this is set.
        bool healthBusy = false;
    };
    State& state(Held&) { return state_; }
    const State& state(const Held&) const { return state_; }

    // --- Live AI runs ---------------------------------------------------------------------
    //
    // Still to grow: the AI-run recording registers its runs here as they start and end.

    // A run older than this no longer holds background work back: one that never ended
    // (a crash of its agent) must not stall the library's upkeep for good.
    static constexpr std::chrono::seconds kAIRunWindow{1800};
    // `run` is live from `startedAt` until it is unregistered.
    void registerAIRun(Held& held, const base::Uuid& run, Date startedAt);
    void unregisterAIRun(Held& held, const base::Uuid& run);
    // Whether a live run started less than kAIRunWindow before the journal's now.
    bool aiRunActive(const Held& held) const;

    // --- Record files ---------------------------------------------------------------------

    // Contents larger than this many bytes are kept in blobs, not inside the record.
    static constexpr std::size_t kInlineContentLimit = 65536;

    // The ".json" files directly in the journal subfolder `folder` ("active", "attention",
    // "history", "fixups"), sorted by file name; none when the folder does not exist. Write
    // leftovers, checkpoint companions and quarantined files are never listed.
    std::vector<std::filesystem::path> records(Held& held, std::string_view folder);
    // Stamps `updatedAt` and writes "active/<ID>.json". A `barrier` save of a running
    // migration-checkpoint record writes only its small checkpoint companion; every other
    // save writes the record file and then removes a companion left beside it.
    void save(Held& held, ChangeRecord& record, JournalFile::Durability durability);
    // Parks the record under "attention/" with the question about `error`: continue or keep
    // when `canContinue`, keep alone otherwise. Saved in full first, so the parked file holds
    // the final state; when the save fails nothing is moved.
    void stop(Held& held, ChangeRecord& record, const std::exception& error, bool canContinue);
    // Moves "active/<ID>.json" into `folder`. When the destination exists already, `record`
    // as passed is written over it and the active file is removed.
    void archive(Held& held, const ChangeRecord& record, std::string_view folder);
    // Moves the large contents of the steps' planned operations into blobs and reduces their
    // previous contents to digests; results are left as they are. A failure stops the walk,
    // the steps before it keeping their changes.
    void externalize(Held& held, ChangeRecord& record);
    // Moves one content's inline bytes into "blobs/<sha256>" when there are more than
    // kInlineContentLimit of them. An existing blob is verified, never rewritten:
    // JournalError::invalidRecord when its digest differs.
    void pack(Held& held, std::optional<JournalContent>& content);

    // --- Step loop and record validation --------------------------------------------------

    // Carries the record from its cursor to its last step: each step saved as running, judged
    // from the disk, run or re-planned once when its item moved, its effect accepted by the
    // package's integrity baselines, and saved as done together with the next step marked
    // running, so at most one step is ever running on disk. With `resuming`, only the step at
    // the cursor that the record marks running is run as resumed. A conflict fails the step
    // where the planned state cannot come back (folders, files, markers, origins, copies);
    // nothing is saved after an error.
    void forward(Held& held, ChangeRecord& record, StepRunner& runner,
                 StepRunner::Context::Execution execution);
    // Throws the first reason the record may not run here: a checkpoint it cannot keep, its
    // schema, another library, misnumbered steps, an access root that is unsafe, inside the
    // library or the package, or holds either of them, an operation the runner refuses.
    void validate(Held& held, const ChangeRecord& record, const StepRunner& runner);
    // Removes the old-format file the record took over, when it is still the one adopted.
    // JournalError::conflict for anything else at that place, which stays.
    void retireLegacy(Held& held, const ChangeRecord& record, const StepRunner& runner);

    // --- Executing a change ---------------------------------------------------------------

    // The caller's last word on a record whose steps have all run; what it throws counts as a
    // failed final check.
    using Validating = std::function<void(const ChangeRecord&)>;
    // Gives the record of the change to run; called once, after recovery and settling, under
    // the journal's lock.
    using Prepare = std::function<ChangeRecord(Held&)>;

    // Runs the change `id` of kind `kind` from its record to its archive, inside the library
    // gate's "execute" entry: recovery first, then the record that `prepare` gives saved
    // before any file is touched, its steps run, checked and finished into the history; or
    // parked with a question, settled where that is safe, and reported. `recycling` (the
    // journal's own when empty) trashes the change's items. Answers the archived record.
    ChangeRecord executeRecord(Held& held, const base::Uuid& id, ChangeKind kind,
                               StepRunner::Recycle recycling, const Validating& validating,
                               const Prepare& prepare);
    // The same for the record `plan` composed: its file bodies are stored as blobs first,
    // under the same lock and right before the record is saved, so no pruning can remove a
    // blob the record names in between.
    ChangeRecord executeJournalPlan(Held& held, JournalPlan& plan,
                                    StepRunner::Recycle recycling = {},
                                    const Validating& validating = {});

    // --- Writer lock and crash recovery ---------------------------------------------------

    // Makes this journal the only writer of its journal folder: an exclusive lock on its
    // ".lock" (made 0600 when missing), taken once and held until the journal is retired,
    // abandoned or released. Never waits: JournalError::busy while another descriptor holds
    // it (another process, another journal over the same folder), ::io (the lock file, the
    // errno) when it cannot be opened or locked; the folder's own errors. A retired journal
    // refuses with LibraryMoveError::recoveryRequired.
    void acquireWriter(Held& held);
    // Takes the writer lock and, once per lock, inside the library gate's "recover" entry,
    // deals with every record an earlier run left in "active/": a finished one is archived,
    // a running one carried on from its cursor, one that never started kept as it stands,
    // a parked one moved back to "attention/"; one that cannot go on is parked with continue
    // and keep. Then parked records are settled and the history pruned. A failure is thrown
    // and the next call starts over; a JournalAbort also lets go of the writer lock.
    void recover(Held& held);
    // Why a record that never started was kept as it stood.
    static constexpr const char* notStartedReason = "未开始，保持现状";
    // Why a running record of an interrupted rollback of older versions is not carried on.
    static constexpr const char* interruptedRollbackReason = "旧版撤回曾中断，保留当前内容位置";
    // Ends this journal for good: it lets go of the writer lock and never takes it again,
    // forgets that recovery ran and its sequence counter, and ends every progress stream.
    void retire(Held& held);
    // Lets go of the writer lock as a crash would, leaving every file as it is, and forgets
    // that recovery ran and the sequence counter, so the next change recovers from the disk.
    void abandonWriter(Held& held);
    // What a JournalAbort met while a change or a recovery runs leads to: the writer is
    // abandoned, the change's progress ends, and a new JournalAbort goes on.
    [[noreturn]] void abortRunning(Held& held);
    // Ends in place a record of the undo of older versions, which no longer runs: it is
    // kept as it stands, with the library left as the interrupted undo left it. `url` is the
    // file the record was read from. Answers the record as it was archived.
    ChangeRecord retireUndo(Held& held, ChangeRecord record, const std::filesystem::path& url);
    // `record` as such a retirement ends it at `now`: a kept file-area change, resolved
    // automatically by keeping, without question or rollback position, finished at `now`
    // unless it already was.
    static ChangeRecord retiredUndo(ChangeRecord record, PlanTime now);
    // The text that resolution carries.
    static constexpr const char* retiredUndoReason = "旧版撤销已停用，保持当前内容位置";
    // Deletes the record file `url` when one is still there (a parked record's file, which
    // archiving into the history leaves where it is) and syncs its folder. A link on the way
    // is JournalError::unsafePath, any other failure ::io.
    void removeLeftRecordFile(Held& held, const std::filesystem::path& url);

    // --- Outcome checks -------------------------------------------------------------------
    //
    // Judgements of a record against the disk; none of them writes anything. `runner` is the
    // one the caller runs the record with (its paths scoped to the record, its subjects).

    // Where the item at `url` is to be found now, following the `done` steps that come after
    // position `after` (the index of the step under test): moved along by a move or
    // restore of it or of a folder holding it, none once a later step wrote, created or
    // marked exactly that path, removed or trashed it or a folder holding it, or copied a
    // tree over it.
    static std::optional<std::filesystem::path> survivingPath(const std::filesystem::path& url,
                                                              std::int64_t after,
                                                              const ChangeRecord& record);

    // Whether all the work of a record whose steps are all done is on disk, each step judged
    // where its result survived the later steps. Throws what the checks meet:
    // JournalError::unsafePath for a link, ::io for an item that cannot be examined (a
    // created folder that is missing included), ::conflict where a file was expected and
    // something else is there, and the errors of identity matching and hashing.
    bool effectsComplete(Held& held, const ChangeRecord& record, const StepRunner& runner);

    // Whether the facts an agent's change was planned on still hold once projected through
    // the steps already done (a running step counts when the disk shows it applied). A
    // change the agent did not start needs no look at the disk. Any error answers false,
    // except JournalAbort, which passes on.
    bool projectedPreconditionsMatch(Held& held, const ChangeRecord& record,
                                     const StepRunner& runner);

    // The message of a change that stopped part-way: what of it now lies in the library
    // (hidden places and the internal package left out, what cannot be examined marked to
    // be checked), a warning not to run the whole change again, and why it stopped. Fails
    // only with a JournalAbort met on the way.
    ChangeInterruption interruption(Held& held, const ChangeRecord& record);

    // --- Attentions, resolution and settling ----------------------------------------------

    // The questions of the records parked under "attention/", in the order of their files;
    // a record without one is left out. The first file that cannot be listed or read fails
    // the whole list: a damaged record is never skipped.
    std::vector<ChangeAttention> attentions(Held& held);
    // Carries out a decision about the parked record `id`, inside a "resolve" entry of the
    // library gate and as the writer of the journal folder: `continue` runs it on from where
    // it stopped and archives it, `keep` hands its staged items to the trash, leaves the
    // library as it is and archives it as kept. `automatic` is the reason of a decision taken
    // without the user; `recycling` stands in for the journal's trash (empty: the journal's).
    // Answers the record as it was archived. JournalError::invalidRecord for a rollback, an
    // answer its question does not offer, a record without a question or of another id, and
    // for keeping a library move; a record of the retired undo is retired instead. Up to the
    // record's move back into "active/", a failure is thrown with the record left parked as
    // it was; after it, the record is parked again with a fresh question, except on a
    // JournalAbort, which leaves everything on disk as it is and lets go of the writer.
    ChangeRecord resolve(Held& held, const base::Uuid& id, ChangeAttentionAction action,
                         const std::optional<std::string>& automatic,
                         StepRunner::Recycle recycling = {});
    // The reason a decision of the user's own records.
    static constexpr const char* userResolutionReason = "用户选择";

    // Decides the parked record `id` without asking anybody, when settling is on: carried on
    // when its question offers that and it gets to its end, otherwise kept as it stands when
    // its question offers keeping, with a reason that says so. A library move is never kept,
    // and neither is the stand-in of a record that could not be read: both wait for the user.
    // Answers the record as it was archived, none when nothing was done. Throws what reading
    // the record and the keep decision throw (a question that does not offer keeping
    // included), and JournalAbort.
    std::optional<ChangeRecord> settle(Held& held, const base::Uuid& id,
                                       StepRunner::Recycle recycling = {});
    // Settles every parked record in the order of their files, passing over files not named
    // by a record id. A record that cannot be settled is logged and the pass goes on; the
    // listing's failure and JournalAbort end it.
    void settleAttentions(Held& held);
    // Whether `record` is the stand-in that a damaged active record left in "attention/".
    static bool isDamagedRecordPlaceholder(const ChangeRecord& record);

    // --- Staged trash ---------------------------------------------------------------------

    // The two folders where the planner stages the items a record sends to the trash, in
    // this order: ".velto/trash-staging/<ID>" of the library, and "trash-staging/<ID>"
    // beside the journal folder (read where the journal folder lies now).
    std::vector<std::filesystem::path> trashStagingDirectories(Held& held, const base::Uuid& id);
    // Hands the items still staged for the record's trash steps to the trash and marks those
    // steps done, saving the record (barrier) after each change; where an item went is saved
    // before its step is marked done. A step whose item cannot be finished keeps its state,
    // its error going into the record's `failure`, and the other steps go on; a failed save
    // is thrown, as is JournalAbort.
    void finishStagedTrash(Held& held, ChangeRecord& record, StepRunner& runner);
    // Tells, after the record's resolution reason and attention message, where the items of
    // its staged trash steps ended up, and takes the retired rollback from its question.
    // Never fails and saves nothing.
    void appendLocations(Held& held, ChangeRecord& record);

    // --- Reading, quarantine, finishing and pruning ---------------------------------------

    // Called with every history diagnostic of the running task's journal work, after it was
    // logged; bound by tools and tests, never by the application.
    using HistoryDiagnostic = std::function<void(const std::string&)>;
    static const base::TaskLocal<std::shared_ptr<const HistoryDiagnostic>>& historyDiagnostic();

    // A history record file read inside a "readHistory" entry of the library gate. A file
    // that is no record, or breaks the record rules, is moved aside to
    // "<name>-<UUID>.corrupt" beside it (never deleted) and gives none. Every other failure
    // (the gate's, a link, a file that cannot be read, a record of a newer Velto) is thrown
    // with nothing moved.
    std::optional<ChangeRecord> readHistory(Held& held, const std::filesystem::path& url);
    // The same for an "active/" record file during recovery, inside a "readRecoverable"
    // entry: a damaged file is replaced by a stopped placeholder record in "attention/"
    // that offers only keep (a record already parked under its id keeps its place), and
    // moved to "attention/<ID>-<UUID>.corrupt". A damaged file whose name is not a record id
    // stays, with JournalError::invalidRecord.
    std::optional<ChangeRecord> readRecoverable(Held& held, const std::filesystem::path& url);
    // The title of that placeholder, and how its question begins.
    static constexpr std::string_view damagedRecordTitle = "无法读取的变动";
    static constexpr std::string_view damagedRecordQuestion =
        "变动进度表损坏，原件已保留，请检查后选择保持现状：";
    // Deletes the ".tmp" leftovers of interrupted writes in "active/", "history/",
    // "attention/" and "blobs/", and syncs each of those folders that exists.
    void cleanupTemporaryRecords(Held& held);
    // Removes the record's trash staging folders where they hold nothing but empty folders,
    // then their parent when it is left empty, and the library's ".velto" when it is left
    // empty and the record made it. Files are never deleted: a folder holding one stays.
    void cleanupStaging(Held& held, const ChangeRecord& record);

    // A history record expires this long after its finishing date.
    static constexpr std::chrono::seconds kHistoryRetention{2'592'000};
    // At most this many of the newest history records are kept by their age.
    static constexpr std::size_t kHistoryRetentionCount = 500;
    // Keeps the 500 newest history records not expired at `now`, and every library-move
    // record whose move is still tracked by its locator file; deletes the other history
    // files, then every blob that no remaining history, active or stopped record names,
    // unless a ".corrupt" file lies in "active/", "history/" or "attention/". Recomputes
    // `retainedCount` and `pruneAfter`. Throws the first failure, keeping what was done.
    void prune(Held& held, Date now);

    // Closes the record for good: a running record becomes completed and gets its finishing
    // date when it has none. An AI run's changes of internal files are accepted first (a
    // refusal leaves the record as it was); the record is then saved in full, its fix-up
    // ticket filed, its empty trash staging folders removed, and it is archived into
    // "history/", pruned after when due. What it wrote is registered as the journal's own
    // writes, except for migrations and library moves, and a completed change that is no
    // library move is reported to the path-reference index. Throws what the save, the
    // ticket, the staging clean-up (not for a kept record, whose failure is logged), the
    // archive or the registration throw; a failed prune is a history diagnostic and makes
    // the next finish prune again, and a failure of the index is kept by the index.
    void finish(Held& held, ChangeRecord& record);
    // What a completed record tells the path-reference index: whether it is a fix-up, its
    // subjects with the Bubbles it moved, and the effect of each step that is done, in step
    // order (of a fix-up only the files it wrote).
    static ReferenceCompletion referenceCompletion(const ChangeRecord& record);

private:
    void quarantineHistory(Held& held, const std::filesystem::path& url,
                           const std::exception& error);
    void quarantineRecoverable(Held& held, const std::filesystem::path& url,
                               const std::exception& error);
    // Logs at error level under "Journal" and hands the message to `historyDiagnostic`.
    void reportHistoryDiagnostic(Held& held, const std::string& message);
    // Removes the folder `url` when it holds nothing but empty folders; files stay.
    void removeEmpty(Held& held, const std::filesystem::path& url);

public:
    // --- Plans into records ---------------------------------------------------------------

    // What a finished record tells whoever submitted it: its id, sequence, subjects and
    // settlement, and the effect of every step's operation as carried out, in step order.
    // Its status is `kept` for a record kept as it stood and `completed` for any other, so a
    // validation sees the running record as the completed change it is about to become.
    // JournalError::invalidRecord for a record without a sequence, or with a move, restore
    // or tree copy that lacks its destination.
    static ChangeOutcome outcome(const ChangeRecord& record);

    // The library's path-reference machinery: its index, the journal's ticket folder, its
    // ticket files listed and written with the journal's storage, and `onFixupsQueued`
    // told once the lock is released. Good while `held` is, where it is.
    ReferenceMaintenance referenceMaintenance(Held& held);

    // --- Upkeep of the path references ----------------------------------------------------

    // The tree remembered for the path references; when there is none, the library folder
    // scanned (three levels of plain folders searched for OBJ folders) and remembered.
    // Throws the scan's error.
    LibraryTree currentReferenceTree(Held& held);
    // Remembers the tree. With automatic upkeep on, the upkeep started for an earlier tree is
    // cancelled and a new one started on a task of its own, outside the caller's lease and
    // exclusive access: it waits for a lease "维护路径引用" and then runs `maintainReferences`.
    void rememberReferenceTree(Held& held, LibraryTree tree, bool full);
    // Routine upkeep against the remembered tree; nothing when the journal is retired or no
    // tree is remembered. Its failures are kept by the index.
    void maintainReferences(Held& held, bool full);
    // Remembers the tree; then, when automatic upkeep is on or the index is built, brings
    // the index up to date with the events. Never fails: the index keeps what went wrong.
    void referenceEvents(Held& held, const std::vector<LibraryFileEvent>& events,
                         const LibraryTree& tree) noexcept;
    // Inside the gate entry "configureReferences": stores the library's path variables and
    // rebuilds the index with them.
    void configureReferences(Held& held, const PathVariables& variables);
    // These pass the current reference tree to the operation of the same name and throw
    // what it throws; `ensureReferences` is a rebuild whose summary nobody needs.
    PathFixupTicket relocateAliasTicket(Held& held, PathFixupTicket ticket);
    std::vector<std::string> referenceCandidates(Held& held, const PathFixupTicket& ticket);
    PathReferenceSummary rebuildReferences(Held& held);
    void ensureReferences(Held& held);
    std::vector<PathDiagnostic> verifyReferences(Held& held, const PathFixupTicket& ticket);
    void reparseReference(Held& held, const std::string& path);
    void rescanReference(Held& held, const std::filesystem::path& url);
    void flushReferences(Held& held);
    // Inside the gate entry "writeResidualDiagnostics": the residual findings of every
    // ticket, one per place, written as "residuals.json" into the "diagnostics" folder beside
    // the journal folder. Throws a read, decode or write error.
    void writeResidualDiagnostics(Held& held);
    // Files the fix-up ticket "fixups/<ID>.json" of a completed record that moved Bubble
    // folders, so the paths written inside the library's files can follow them. An existing
    // ticket is never replaced: the fix-up worker may have advanced it. A newly filed ticket
    // of a change other than a library move is announced to `onFixupsQueued` once the lock
    // is released (a move's tickets wait for the worker's next pass). Links on the way are
    // JournalError::unsafePath; write failures are thrown.
    void writeFixups(Held& held, const ChangeRecord& record);

    // Keeps the first `count` bytes of the file at a URL, whose SHA-256 is the given digest,
    // where the record can name them by that digest; may fail.
    using FileBodyStore = std::function<void(const std::filesystem::path& source,
                                             std::int64_t count, const std::string& sha256)>;

    // The change record that runs `plan` on this journal, in status `intent` with nothing run:
    // stored paths resolved against the library, the package and the plan's scopes, and every
    // content that refers to a file body handed to `storingFile` (in step order, a step's
    // content before its previous content) and named by its digest. The plan's scopes become
    // the record's access roots, less those that only supply file bodies and the package's
    // internal root. JournalError::invalidRecord for a scope index outside the plan's scopes
    // or a malformed file-body content; errors of `storingFile` pass unchanged. Blobs stored
    // before a failure stay.
    ChangeRecord legacyRecord(Held& held, const ChangePlan& plan, const FileBodyStore& storingFile);

    // Stores the first `count` bytes of the regular file `source` as the blob of `sha256` in
    // the journal folder, copied file to file and checked there. An existing blob of that
    // digest is kept when it is a regular file with those bytes, else JournalError::
    // invalidRecord. JournalError::conflict for `source` when it is missing, not a regular file,
    // a link, shorter than `count`, or its first `count` bytes do not hash to `sha256`;
    // JournalError::unsafePath for a link on the folders above it. A failed copy leaves no
    // staging file behind.
    void storeFileBody(Held& held, const std::filesystem::path& source, std::int64_t count,
                       const std::string& sha256);
    // Stores every file body of `plan` with `storeFileBody`, in the plan's order. Called in
    // the preparation of the change that runs the plan's record, before the record is saved,
    // so that no pruning can come between a body's blob and the record that names it.
    void storePlanBodies(Held& held, const JournalPlan& plan);

    // Runs `plan` for a submitter inside a "submit" entry of the library gate: its `basis`
    // checked first when given, then the plan run with `executePlan` inside an "execute"
    // entry, with `recycling` for its trash steps (the journal's own when empty) and
    // `validating` handed the outcome of the record whose steps are all done. Answers the
    // outcome of the finished record. The gate's refusal, the basis check's failures and
    // the run's errors are thrown unchanged.
    ChangeOutcome submitLegacy(Held& held, const ChangePlan& plan,
                               const std::optional<ChangeBasis>& basis,
                               StepRunner::Recycle recycling,
                               const ChangeSubmitting::Validation& validating);
    // Throws when `basis` no longer holds: LibrarySessionError::staleBasis for another
    // journal's generation, before any file is read, and for a fingerprinted file that
    // changed, appeared or vanished. An unsafe path fails with the plan probes' error,
    // an item that is not a regular file with JournalError::conflict, a file that cannot be
    // read with the core's error for it. Writes nothing.
    void checkBasis(Held& held, const ChangeBasis& basis);
    // Inside a "prepare" entry of the library gate, recovers the journal, runs `body` with
    // the scan repairer and submits the plan it returns, without basis, own recycling or
    // validation. `changed` tells whether the last sequence number moved meanwhile.
    ChangePreparation<std::monostate> prepareLegacy(Held& held, const ChangePreparing::Body& body);
    // Runs `plan` as a change of this journal: its record, converted with its file bodies
    // stored as blobs once the journal is ready to save it, executed to its archive.
    // Answers the archived record.
    ChangeRecord executePlan(Held& held, const ChangePlan& plan, StepRunner::Recycle recycling,
                             const Validating& validating);
    // The repairer of this journal's scans, good while `held` is.
    LegacyScanRepairer scanRepairs(Held& held);

    // --- Migrations of the older layout ---------------------------------------------------

    // Plans `migration` for this journal's library and, when a plan comes back, runs it
    // inside the library gate's "execute" entry. Answers the folder's Bubble UUID.
    base::Uuid migrate(Held& held, const LibraryMigration& migration);

    // --- Health and internal integrity (ChangeJournal+Health.cpp) ---------------------------
    //
    // Still to grow: the health check's sampling of the library's files (`sampleLimit`), its
    // fix-up, repair and retention counts, its rebuilt, unresolved and residual findings and
    // its AI-run events; the integrity check's acceptance of the AI-run results archived in
    // the history; the integrity failure recorded in the path-reference index.

    // A stored report younger than this is answered by an unforced check.
    static constexpr std::chrono::seconds kHealthReportLifetime{86'400};
    // The library's health report. Unforced, the latest stored report is answered when it
    // was checked less than a day before `now`. Otherwise: the internal files are checked
    // (a failure becomes one of the report's errors), the writer lock taken, the path
    // references brought up to date, the record folders counted, and the new report stored
    // in "diagnostics" beside the journal folder and answered. Throws the writer lock's,
    // the stored report's and the saving's errors.
    LibraryHealthReport checkHealth(Held& held, PlanTime now, bool force, std::int64_t sampleLimit);
    // The internal files of the library's Bubbles that changed outside the application's own
    // writes, each reported once, its diagnostics written beside the journal folder.
    std::vector<InternalTamper> checkInternalIntegrity(Held& held, PlanTime now);
    // In the gate entry "restoreInternalVersion": recovers, then puts the file of `tamper`
    // back to its recorded version as one change. Answers the archived record.
    ChangeRecord restoreInternalVersion(Held& held, const InternalTamper& tamper);

    // --- Scanning the library -------------------------------------------------------------
    //
    // Still to grow: no repair hook yet (the journal's own repairer), so every scan is read-only.

    // Runs `body` with a scanner of the library that searches `depth` levels of plain folders
    // for OBJ folders, and leaves the conversation logs of the Bubbles in `active` out of its
    // damage checks. Answers and throws what `body` does.
    LibraryTree withScanner(Held& held, int depth, std::unordered_set<base::Uuid> active,
                            const std::function<LibraryTree(FolderScanner&)>& body);
    // The whole library, read through `withScanner`, and remembered as the tree the path
    // references are kept against. Throws the scan's error.
    LibraryTree readTree(Held& held, int depth, std::unordered_set<base::Uuid> active);
    // Inside a "refresh" entry of the library gate, after recovering the journal: the tree
    // after a change to part of the library (FolderScanner::refresh, three levels of plain
    // folders searched) and remembered for the path references. While another process holds
    // the journal, the refresh marks no orphans and its tree is not remembered. Throws what
    // the gate, the recovery (other than busy) and the refresh throw.
    LibraryTree refresh(Held& held, const LibraryTree& tree,
                        const std::set<std::filesystem::path>& subtrees,
                        const std::unordered_set<BubbleID>& removed,
                        const std::unordered_set<BubbleID>& metadata, bool rootChanged,
                        bool orphanRemoved, std::unordered_set<base::Uuid> active);

private:
    // Waits for the upkeep's lease, then maintains the references unless cancelled first.
    void maintainReferencesInBackground(std::stop_token cancel, bool full);

    LibraryGeneration generation_;
    JournalPaths paths_;
    std::shared_ptr<LibraryGate> gate_;
    std::shared_ptr<JournalTestHooks> testHooks_;
    StepRunner::Recycle recycle_;
    std::function<void()> onFixupsQueued_;
    bool automaticReferenceUpkeep_;
    std::unique_ptr<JournalProgress> progress_;

    std::mutex lock_;
    // The thread that holds `lock_`, to catch a callback that calls back into the journal.
    std::atomic<std::thread::id> owner_;
    State state_;
    std::map<base::Uuid, Date> liveAIRuns_;
    PathReferenceIndex references_;

    // The background upkeep of the references, and the one last started.
    std::unique_ptr<LibraryIndexTasks> upkeep_;
    std::optional<std::uint64_t> upkeepTask_;

    // Last: its jobs use the journal, so it drains before the rest goes.
    std::unique_ptr<base::SerialQueue> queue_;
};

}  // namespace velto::core
