#pragma once

// The background worker that carries out a library's fix-up tickets: it works out which text
// files may still mention a moved Bubble's old path, visits them one at a time, rewrites the
// old paths through the reference index and commits every rewritten file as its own change
// record of kind `fixup`, then checks that nothing was left behind.
//
// One worker per library root, made by the Bubble store and started by kicks. It defers to the
// user: a pass runs on its own background lease of the library gate, waits while an AI run is
// live or a foreground change happened a moment ago, leaves alone files in Bubbles that are in
// use and files changed in the last seconds, and gives way whenever the journal reports a
// conflict or is busy; the file then stays pending for a later pass.
//
// Concurrency. An actor: one mutex guards its state and is never held across a pass, a gate
// admission, a journal call or a wait. Passes do not overlap (`passing`): a pass asked for
// while one runs answers the summary on disk instead. A kick never runs a pass in its
// caller's task: it starts one detached task (no lease, no exclusive access, the worker held
// weakly) that sleeps on the worker's clock and then loops while kicks keep coming. Locks are
// taken in one order: the gate lease, then the library index's busy flag (only from the
// last look at a file to the end of its commit), then the journal.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Store/PathDiagnostic.hpp"
#include "VeltoCore/Store/PathFixupTiming.hpp"

namespace velto::core {

class BubbleStore;
class ChangeJournal;
class LibraryIndex;
struct PathReferenceRewrite;

class PathFixupWorker : public std::enable_shared_from_this<PathFixupWorker> {
    struct Key {
        explicit Key() = default;
    };

public:
    using Timing = PathFixupTiming;

    // Called just before a file's change is committed; what it throws fails that file.
    using BeforeWrite = std::function<void(const std::filesystem::path&)>;

    // Consecutive failed passes wait twice as long each time, up to this.
    static constexpr double kRetryCeiling = 300;
    // A file put off this many times is given up ("skipped", with the reason in "failure"):
    // one that is written all the time (a log) would otherwise hold its ticket open for ever.
    static constexpr std::int64_t kDeferralLimit = 20;
    // Larger files are never read.
    static constexpr std::int64_t kMaximumBytes = 4'194'304;
    // Why a file put off kDeferralLimit times is skipped.
    static constexpr const char* kDeferralLimitReason = "文件一直在变动，已多次推迟，这次不再修正";

    // `clock` times every delay and must outlive the worker.
    static std::shared_ptr<PathFixupWorker> create(std::filesystem::path root,
                                                   std::shared_ptr<ChangeJournal> journal,
                                                   std::weak_ptr<BubbleStore> store, Timing timing,
                                                   base::Clock& clock);
    static std::shared_ptr<PathFixupWorker> create(std::filesystem::path root,
                                                   std::shared_ptr<ChangeJournal> journal,
                                                   std::weak_ptr<BubbleStore> store, Timing timing);

    PathFixupWorker(Key, std::filesystem::path root, std::shared_ptr<ChangeJournal> journal,
                    std::weak_ptr<BubbleStore> store, Timing timing, base::Clock& clock);
    PathFixupWorker(const PathFixupWorker&) = delete;
    PathFixupWorker& operator=(const PathFixupWorker&) = delete;
    // Cancels the loop task and waits for it.
    ~PathFixupWorker();

    const std::filesystem::path& root() const { return root_; }
    const std::shared_ptr<ChangeJournal>& journal() const { return journal_; }

    // Cancels the loop task, waits until it has ended and forgets it. The worker can be
    // kicked again afterwards.
    void stop();
    // Schedules a background pass after `after` seconds (the `start` delay when none); while
    // a loop task exists it only asks that task for one more pass, and the delay is ignored.
    void kick(std::optional<double> after = std::nullopt);
    // One pass on a fresh background lease ("后台路径修复"); none when the journal is retired.
    // CancellationError when the task is cancelled while the lease waits.
    std::optional<PathFixupSummary> passInBackground();
    // One whole pass inside the gate entry "pass" (the caller's lease when it holds one).
    PathFixupSummary pass();
    // Waits until no pass runs, then counts the tickets on disk.
    PathFixupSummary summary();
    // Counts the tickets on disk now.
    PathFixupSummary readSummary();
    void set(Timing timing);
    void set(BeforeWrite beforeWrite);
    // The tickets of the journal's "fixups" folder, oldest first. A file that is no ticket
    // is set aside as "<name>.corrupt" and left out; links and unreadable files throw.
    std::vector<std::pair<std::filesystem::path, PathFixupTicket>> tickets();
    // Brings the ticket's candidates up to date and visits its pending files, then writes it.
    void process(PathFixupTicket& ticket, const std::filesystem::path& url);
    // Returns once no pass runs.
    void waitForIdle();
    // `fixFile`, with every failure but JournalAbort turned into a "failed" candidate.
    PathFixupTicket::Candidate fix(PathFixupTicket::Candidate candidate);
    // Visits one file: rewrites and commits it, or tells why not.
    PathFixupTicket::Candidate fixFile(PathFixupTicket::Candidate candidate);
    // Checks a processed ticket for old paths left behind, repairs once, records what
    // remains and writes the library's residual diagnostics.
    void verify(PathFixupTicket& ticket, const std::filesystem::path& url);

    // For diagnostics and tests: a loop task exists (scheduled or looping); passes begun.
    bool isRunning() const;
    std::int64_t passCount() const;
    // The retry delay that the failed passes in a row so far lead to (the plain retry delay
    // when the last pass succeeded), in seconds.
    double nextFailureDelay() const;

private:
    struct Loop {
        std::uint64_t id;
        base::Task<void> task;
    };

    // The retry delay after the failed passes counted so far; `mutex_` held.
    double failureDelay() const;
    // Starts the loop task; `mutex_` held.
    void schedule(std::unique_lock<std::mutex>& lock, double delay);
    void loop(std::uint64_t id, const std::stop_token& token);
    PathFixupSummary passBody();
    void waitForQuiet();
    PathFixupSummary countTickets();
    PathFixupTicket::Candidate visit(PathFixupTicket::Candidate result,
                                     const std::filesystem::path& disk, std::uint32_t permissions);
    ChangeRecord fixupRecord(const std::string& file, const std::filesystem::path& disk,
                             const PathReferenceRewrite& rewrite, std::uint32_t permissions) const;
    bool blocked(const std::filesystem::path& file) const;
    void finishVerification(PathFixupTicket& ticket, const std::filesystem::path& url,
                            const std::vector<PathDiagnostic>& findings);
    void writeTicket(const PathFixupTicket& ticket, const std::filesystem::path& url) const;
    bool sleep(double seconds);

    // What the worker asks of the journal and the store, each call hopping to the journal.
    bool journalRetired();
    bool aiRunActive();
    PathFixupTicket relocateAliasTicket(PathFixupTicket ticket);
    std::vector<std::string> referenceCandidates(const PathFixupTicket& ticket);
    std::optional<PathReferenceRewrite> rewrite(const std::filesystem::path& disk);
    void rescanReference(const std::filesystem::path& disk);
    void flushReferences();
    std::vector<PathDiagnostic> verifyReferences(const PathFixupTicket& ticket);
    void reparseReference(const std::string& path);
    void writeResidualDiagnostics();
    ChangeRecord execute(const ChangeRecord& record);
    std::optional<std::vector<std::filesystem::path>> blockedFolders() const;
    std::shared_ptr<LibraryIndex> libraryIndex(BubbleStore& store);

    const std::filesystem::path root_;
    const std::shared_ptr<ChangeJournal> journal_;
    const std::weak_ptr<BubbleStore> store_;
    base::Clock& clock_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    Timing timing_;
    BeforeWrite beforeWrite_;
    std::optional<Loop> running_;
    bool again_ = false;
    bool passing_ = false;
    std::uint64_t lastLoopID_ = 0;
    std::int64_t passCount_ = 0;
    // Passes that failed one after another.
    int failureStreak_ = 0;
};

}  // namespace velto::core
