#pragma once

// The SHA-256 baselines of the package's protected internal files: for each protected file
// of a Bubble, the state in which the application last wrote or accepted it, with a copy
// of its contents, so that changes made outside the application can be told apart and the
// earlier version put back.
//
// Protected are "meta.json", "skill.md" and "run.sh" at the top of a Bubble's internal
// folder, and the folders "模板" and "提示词·脚本" with everything below them. The store lies
// in the package's "integrity" folder, beside the internal root:
//   integrity/<uuid>/entries/<sha256 of the path>.json   one InternalBaseline per file
//   integrity/<uuid>/initialized.json                    `true`: the Bubble was bootstrapped
//   integrity/objects/<sha256>                           the accepted contents, shared
// Objects are verified against their names every time they are used; baselines and objects
// are never deleted here. Every store file is written atomically and synced to the device.
//
// Every acceptance takes `lock()`, one recursive lock for the whole process, around each
// file it records; `accept`, `acceptTree`, `acceptRemoval` and `bootstrap` each run inside
// one entry of the library gate. All calls block the calling thread for their file work.
// Failures are JournalError (conflict, unsafePath, io, invalidRecord), the gate's errors,
// and DecodingError for a baseline that cannot be decoded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/AIRuns/AIRunSnapshot.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/InternalBaseline.hpp"
#include "VeltoCore/Store/InternalTamper.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryGate;
struct ChangePlan;
struct PlanContext;

class InternalIntegrity final : public IntegrityAccepting {
public:
    InternalIntegrity(StoreLayout layout, std::shared_ptr<LibraryGate> gate,
                      storage::StorageEnvironment environment)
        : layout(std::move(layout)), gate(std::move(gate)), environment(std::move(environment)) {}

    // Held around every baseline write and every whole check of one Bubble.
    static std::recursive_mutex& lock();
    // "skill.md", "run.sh", "meta.json": protected at the top of an internal folder only.
    static std::span<const std::string_view> files();
    // "模板", "提示词·脚本": protected with everything below them.
    static std::span<const std::string_view> folders();
    static bool isProtectedFile(std::string_view name);
    static bool isProtectedFolder(std::string_view name);

    // The Bubble and the "/"-joined path inside its internal folder of a protected item;
    // nothing for anything else (also for a Bubble folder not named by its lower-case UUID).
    std::optional<std::pair<base::Uuid, std::string>> protectedPath(
        const std::filesystem::path& url) const;
    std::filesystem::path baselineURL(const base::Uuid& bubble, std::string_view relative) const;
    // JournalError::invalidRecord unless `hash` is 64 characters of 0-9 and a-f.
    std::filesystem::path object(std::string_view hash) const;
    std::filesystem::path initializedURL(const base::Uuid& bubble) const;

    // Every baseline of the Bubble by path; empty when it has none. One file that fails
    // validation (a name that is not the hash of its path, a path that is not protected or
    // not in its canonical form) fails the whole read with JournalError::invalidRecord.
    std::map<std::string, InternalBaseline> baselines(const base::Uuid& bubble) const;
    // The current state of every protected item of the Bubble that is not a folder, hashed,
    // by path. Links are recorded as they are, never followed.
    std::map<std::string, AIRunSnapshot::Entry> entries(const base::Uuid& bubble) const;

    void completed(const StepEffect& effect) const override;
    void completed(const AIRunResult& result) const override;
    void accept(const std::filesystem::path& url,
                const std::optional<std::string>& expectedHash) const override;
    void acceptRemoval(const std::filesystem::path& url) const override;
    void acceptTree(const std::filesystem::path& url) const override;

    // Gives every protected file of each Bubble not yet bootstrapped a baseline of its
    // present state (existing baselines stay), then marks the Bubble. A failure leaves the
    // Bubble in progress unmarked, for the next run to take up again.
    void bootstrap() const;

    // Writes a store file: compact JSON with sorted keys, through a unique staging file
    // renamed over `to`, synced to the device, a new file 0600; missing folders are created.
    // A link on the path is refused. Failures are the core errors of the target.
    static void save(bool value, const std::filesystem::path& to,
                     const storage::StorageEnvironment& environment);
    static void save(const InternalBaseline& value, const std::filesystem::path& to,
                     const storage::StorageEnvironment& environment);
    static void save(const InternalTamper& value, const std::filesystem::path& to,
                     const storage::StorageEnvironment& environment);

    // ---- Putting a tampered file back (InternalIntegrity+Restoration.cpp) ----
    // The change that writes the before-version saved with `tamper` back over the protected
    // file, with the before fingerprint's permission bits; run by the record journal, whose
    // acceptance of the write makes the restored bytes the baseline again. Reads the stored
    // record and the saved copy, writes nothing.
    //
    // Refuses with JournalError::invalidRecord a tamper that names no protected file of its
    // Bubble, an id that is not 64 hexadecimal characters or another history folder, and a
    // stored record without a before-version whose copy still holds it; with
    // JournalError::conflict (naming the file) a stored record of another change and a file
    // that is no longer as the check found it or is no regular file, and (naming the copy)
    // a copy that changed while it was read. A link on any path read is
    // JournalError::unsafePath; the plan builder's refusals pass through.
    ChangePlan restorationPlan(const InternalTamper& tamper, const PlanContext& context,
                               PlanTime now) const;

    // ---- end of putting a tampered file back ----

    StoreLayout layout;
    std::shared_ptr<LibraryGate> gate;
    storage::StorageEnvironment environment;

    // ---- The tamper check of one Bubble (InternalIntegrity+Tamper.cpp) ----
    //
    // Compares the Bubble's protected files with their baselines and returns every
    // difference not reported before, by ascending path, stamped `now`. For each it leaves
    // history/tamper-<id>/record.json (and "before", the accepted version, where that was a
    // regular file) in the Bubble's internal folder and tamper-<id>.json, a byte copy of the
    // record, in `diagnostics`; that copy marks the difference as reported, so a later check
    // of the same state stays silent. Baselines are never changed here.
    //
    // Runs in one gate entry "check" and holds `lock()` from the reading of the baselines to
    // the end. Only baselines, objects and the files themselves are read: no agent run's
    // folder ("result.json", "manifest.json") is trusted here; accepting what a finished run
    // left is the record journal's business, from the results it archived itself.
    //
    // Failures end the whole check and return nothing (what earlier paths wrote stays):
    // JournalError::invalidRecord (baselines, object names), conflict (an object that does
    // not hold its content), unsafePath (a link on any path it writes or reads), io, the
    // gate's errors and DecodingError.
    std::vector<InternalTamper> check(const base::Uuid& bubble,
                                      const std::filesystem::path& diagnostics, PlanTime now) const;
    // The id of a difference: the SHA-256 of the Bubble's upper-case UUID text, the path and
    // the compact sorted JSON array [before, after] (null for an absent side), in sequence.
    static std::string tamperID(const base::Uuid& bubble, std::string_view relative,
                                const std::optional<InternalFingerprint>& before,
                                const std::optional<InternalFingerprint>& after);

private:
    // Records one new difference unless its diagnostics copy exists; whether it was new.
    bool recordTamper(const InternalTamper& tamper, const std::filesystem::path& diagnostics) const;
    // Copies the object `hash` to `before` with exactly `permissions`, verifying what it copies.
    void copyBeforeVersion(const std::string& hash, const std::filesystem::path& before,
                           std::uint16_t permissions) const;

    // ---- end of the tamper check ----

    std::filesystem::path integrityFolder() const;
    std::map<std::string, AIRunSnapshot::Entry> entries(const base::Uuid& bubble,
                                                        bool hashContents) const;
    // Records the present state of the protected file `file` (Bubble `bubble`, path
    // `relative`) as its baseline, under `lock()`.
    void acceptStep(const base::Uuid& bubble, const std::string& relative,
                    const std::filesystem::path& file,
                    const std::optional<std::string>& expectedHash) const;
    // Makes sure the object for `hash` holds `file`'s contents, copying or repairing it.
    // JournalError::conflict when the file no longer holds them.
    void storeObject(const std::filesystem::path& file, const AIRunSnapshot::Entry& entry,
                     const std::string& hash) const;
    // Copies `file` (the item `entry` describes) to `stored` through a staging file, hashing
    // what it writes; conflict unless that is `entry`'s hash.
    void copyObject(const std::filesystem::path& file, const AIRunSnapshot::Entry& entry,
                    const std::filesystem::path& stored) const;
    // The names in `folder`, hidden ones included, in listing order; nothing when the folder
    // does not exist. The folder is reached without following any link.
    static std::optional<std::vector<std::string>> listed(storage::FileSystem& files,
                                                          const std::filesystem::path& folder);
    static void saveEncoded(const std::string& bytes, const std::filesystem::path& to,
                            const storage::StorageEnvironment& environment);

    // ---- Finished agent runs (InternalIntegrity+Runs.cpp) ----
    //
    // The manifests are read from the runs folders of every internal Bubble folder; a link
    // on a runs folder, a run folder or a manifest is JournalError::unsafePath, a listing or
    // read failure the core error of the path, a manifest that does not decode its
    // DecodingError. Run results are never read from a run folder: agents can write there,
    // so only results the record journal archived itself are accepted (`completed`).
    //
    // `completed` with a run result accepts, once per run: every protected regular file of
    // the final list still exactly as the run left it (size, modification time, hash and
    // permissions), and the removal of every item of the snapshot that is in no final entry
    // and gone from disk. A file changed again since is left for the tamper check. Only then
    // is the run's marker written; a failure leaves it unwritten, for the whole acceptance
    // to be tried again (each single acceptance is idempotent).
public:
    // The run UUIDs of the manifests that belong to the library at `library`, in the order
    // the manifests are visited.
    std::vector<base::Uuid> snapshotRunIDs(const std::filesystem::path& library) const;
    // <package>/integrity/ai-runs/<run lower>.json, `true` once the run was accepted.
    std::filesystem::path runAcceptedURL(const base::Uuid& run) const;

private:
    using SnapshotBody = std::function<void(
        const base::Uuid& run, const std::filesystem::path& folder, const AIRunSnapshot& snapshot)>;
    // Calls `body` for every run manifest whose library is `library` (both standardised):
    // Bubbles in the order of BubbleStorage::uuids, runs in listing order. Folders not named
    // as a UUID and run folders without a manifest are passed over; any failure, the
    // body's included, ends the visit.
    void snapshots(const std::filesystem::path& library, const SnapshotBody& body) const;

    // ---- end of finished agent runs ----

    // ---- The check of a whole library (InternalIntegrity+Library.cpp) ----
public:
    // Checks every Bubble of the library at `library`: those of its tree, those whose internal
    // folder's origin names a folder inside it, and those a run of the library covers. First
    // the run results the record journal archived (`archivedRuns`, by run id) are accepted;
    // a Bubble that a run without an archived result covers may still be being written and is
    // left out. The rest are checked one by one in the order of their upper-case UUID text
    // (`check` of one Bubble); a failed Bubble does not stop the others, and the first failure
    // is thrown at the end instead of the list. A scan, origin, manifest or acceptance failure
    // ends the check at once.
    std::vector<InternalTamper> check(const std::filesystem::path& library,
                                      const std::map<base::Uuid, AIRunResult>& archivedRuns,
                                      const std::filesystem::path& diagnostics, PlanTime now) const;
    // ---- end of the library check ----
};

}  // namespace velto::core
