#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Candidate = PathFixupTicket::Candidate;
using Status = PathFixupTicket::Candidate::Status;

namespace {

const base::Logger& logger() {
    static const base::Logger instance("PathFixup");
    return instance;
}

base::Clock::Duration durationOf(double seconds) {
    return std::chrono::round<base::Clock::Duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

}  // namespace

std::shared_ptr<PathFixupWorker> PathFixupWorker::create(fs::path root,
                                                         std::shared_ptr<ChangeJournal> journal,
                                                         std::weak_ptr<BubbleStore> store,
                                                         Timing timing, base::Clock& clock) {
    return std::make_shared<PathFixupWorker>(Key(), std::move(root), std::move(journal),
                                             std::move(store), timing, clock);
}

std::shared_ptr<PathFixupWorker> PathFixupWorker::create(fs::path root,
                                                         std::shared_ptr<ChangeJournal> journal,
                                                         std::weak_ptr<BubbleStore> store,
                                                         Timing timing) {
    return create(std::move(root), std::move(journal), std::move(store), timing,
                  base::ContinuousClock::shared());
}

PathFixupWorker::PathFixupWorker(Key, fs::path root, std::shared_ptr<ChangeJournal> journal,
                                 std::weak_ptr<BubbleStore> store, Timing timing,
                                 base::Clock& clock)
    : root_(std::move(root)),
      journal_(std::move(journal)),
      store_(std::move(store)),
      clock_(clock),
      timing_(timing) {}

PathFixupWorker::~PathFixupWorker() {
    std::optional<Loop> loop;
    {
        std::lock_guard lock(mutex_);
        loop = std::move(running_);
        running_.reset();
    }
    // The loop holds the worker only while it works; when it drops the last reference
    // itself, destroying its own handle here detaches it instead of waiting for itself.
    if (loop) loop->task.cancel();
}

// --- Kicks and the loop ------------------------------------------------------------------

void PathFixupWorker::stop() {
    std::optional<Loop> loop;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Cancelled before it is forgotten: whoever sees no loop task any more knows that
        // the old one will not visit another file.
        running_->task.cancel();
        loop = std::move(running_);
        running_.reset();
        again_ = false;
    }
    loop->task.wait();
}

void PathFixupWorker::kick(std::optional<double> after) {
    std::unique_lock lock(mutex_);
    if (running_) {
        again_ = true;
        return;
    }
    schedule(lock, after.value_or(timing_.start));
}

void PathFixupWorker::schedule(std::unique_lock<std::mutex>&, double delay) {
    const std::uint64_t id = ++lastLoopID_;
    // Detached: a kick from inside a change hands neither its lease nor its exclusive access
    // to the pass, and the task never keeps the worker alive while it sleeps.
    running_.emplace(
        Loop{id, base::Task<void>::detached([weak = weak_from_this(), clock = &clock_,
                                             wait = durationOf(delay), id](std::stop_token token) {
                 if (!clock->sleepFor(wait, token)) return;
                 if (const auto self = weak.lock()) self->loop(id, token);
             })});
}

void PathFixupWorker::loop(std::uint64_t id, const std::stop_token& token) {
    bool retry = false;
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        again_ = false;
    }
    for (;;) {
        try {
            const std::optional<PathFixupSummary> summary = passInBackground();
            retry = summary && summary->pendingFiles > 0;
            failed = false;
        } catch (const base::CancellationError&) {
            break;
        } catch (const std::exception& error) {
            logger().error("旧路径修复失败：{}", ErrorDescription::describe(error));
            retry = true;
            failed = true;
        }
        std::lock_guard lock(mutex_);
        if (!again_ || token.stop_requested()) break;
        again_ = false;
    }

    const bool rootExists =
        storage::FileIdentity::exists(*journal_->paths().store.environment().fileSystem, root_);
    std::optional<Loop> own;
    std::unique_lock lock(mutex_);
    // stop() took the handle: it waits for this task and wants nothing more of it.
    if (!running_ || running_->id != id) return;
    own = std::move(running_);
    running_.reset();
    failureStreak_ = failed ? failureStreak_ + 1 : 0;
    if (retry && !token.stop_requested() && rootExists) {
        schedule(lock, failed ? failureDelay() : timing_.retry);
    }
    lock.unlock();
    // `own` is this task's own handle: destroying it here detaches the thread, which ends
    // right after.
}

double PathFixupWorker::nextFailureDelay() const {
    std::lock_guard lock(mutex_);
    return failureDelay();
}

double PathFixupWorker::failureDelay() const {
    const double ceiling = std::max(timing_.retry, kRetryCeiling);
    const int doublings = std::max(failureStreak_ - 1, 0);
    return std::min(timing_.retry * std::pow(2.0, std::min(doublings, 30)), ceiling);
}

bool PathFixupWorker::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_.has_value();
}

std::int64_t PathFixupWorker::passCount() const {
    std::lock_guard lock(mutex_);
    return passCount_;
}

void PathFixupWorker::set(Timing timing) {
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

void PathFixupWorker::set(BeforeWrite beforeWrite) {
    std::lock_guard lock(mutex_);
    beforeWrite_ = std::move(beforeWrite);
}

bool PathFixupWorker::sleep(double seconds) {
    return clock_.sleepFor(durationOf(seconds), base::TaskBase::currentStopToken());
}

// --- Passes ------------------------------------------------------------------------------

std::optional<PathFixupSummary> PathFixupWorker::passInBackground() {
    OwnedLease lease = journal_->gate()->waitAdmit("后台路径修复");
    const detail::EntryEnd end(lease);
    return LibraryLease::withCurrent(lease.handle(), [&]() -> std::optional<PathFixupSummary> {
        if (journalRetired()) return std::nullopt;
        return pass();
    });
}

PathFixupSummary PathFixupWorker::pass() {
    return journal_->gate()->withEntry("pass", [this] { return passBody(); });
}

PathFixupSummary PathFixupWorker::passBody() {
    bool already = false;
    {
        std::lock_guard lock(mutex_);
        already = passing_;
        if (!already) {
            passing_ = true;
            ++passCount_;
        }
    }
    if (already) return readSummary();

    struct Done {
        PathFixupWorker& worker;
        ~Done() {
            {
                std::lock_guard lock(worker.mutex_);
                worker.passing_ = false;
            }
            worker.idle_.notify_all();
        }
    } done{*this};

    const storage::StorageEnvironment& environment = journal_->paths().store.environment();
    storage::FileSystem& files = *environment.fileSystem;
    if (!storage::FileIdentity::exists(files, root_) ||
        !storage::FileIdentity::exists(files, journal_->location())) {
        return {};
    }

    PathFixupSummary summary;
    for (const auto& [url, listed] : tickets()) {
        // Read again: processing an earlier ticket may have changed this one.
        PathFixupTicket ticket;
        try {
            ticket = PathFixupTicket::read(url, files);
        } catch (const DecodingError& damage) {
            PathFixupTicket::setAside(url, damage, environment);
            continue;
        }
        if (ticket.status == PathFixupTicket::pending || !ticket.candidates || !ticket.verifiedAt) {
            process(ticket, url);
            verify(ticket, url);
        }
        summary.add(ticket);
    }
    flushReferences();
    return summary;
}

std::vector<std::pair<fs::path, PathFixupTicket>> PathFixupWorker::tickets() {
    const fs::path folder = journal_->location() / "fixups";
    PathFixupTicket::Reading reading =
        PathFixupTicket::readFolder(folder, journal_->paths().store.environment());
    std::vector<std::pair<fs::path, PathFixupTicket>> result;
    result.reserve(reading.tickets.size());
    for (PathFixupTicket::Entry& entry : reading.tickets)
        result.emplace_back(std::move(entry.url), std::move(entry.ticket));
    return result;
}

PathFixupSummary PathFixupWorker::countTickets() {
    PathFixupSummary summary;
    for (const auto& [url, ticket] : tickets())
        summary.add(ticket);
    return summary;
}

PathFixupSummary PathFixupWorker::readSummary() {
    return countTickets();
}

PathFixupSummary PathFixupWorker::summary() {
    waitForIdle();
    return readSummary();
}

void PathFixupWorker::waitForIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !passing_; });
}

void PathFixupWorker::writeTicket(const PathFixupTicket& ticket, const fs::path& url) const {
    ticket.write(url, journal_->paths().store.environment());
}

// --- One ticket --------------------------------------------------------------------------

void PathFixupWorker::process(PathFixupTicket& ticket, const fs::path& url) {
    ticket = relocateAliasTicket(std::move(ticket));
    const std::vector<std::string> paths = referenceCandidates(ticket);
    if (!ticket.candidates) {
        std::vector<Candidate> made;
        made.reserve(paths.size());
        for (const std::string& path : paths)
            made.push_back(Candidate{.path = path});
        ticket.candidates = std::move(made);
        ticket.settleStatus(journal_->now());
        writeTicket(ticket, url);
    }
    std::vector<Candidate>& candidates = *ticket.candidates;
    for (const std::string& path : paths) {
        const bool listed = std::ranges::any_of(
            candidates, [&](const Candidate& candidate) { return candidate.path == path; });
        if (!listed) candidates.push_back(Candidate{.path = path});
    }
    for (Candidate& candidate : candidates) {
        if (candidate.status != Status::pending) continue;
        if (base::TaskBase::isCancelled()) break;
        waitForQuiet();
        candidate = fix(std::move(candidate));
    }
    ticket.settleStatus(journal_->now());
    writeTicket(ticket, url);
}

void PathFixupWorker::waitForQuiet() {
    double idle = 0;
    {
        std::lock_guard lock(mutex_);
        idle = timing_.idle;
    }
    while (aiRunActive()) {
        if (!sleep(idle)) return;
    }
    for (;;) {
        const std::optional<JournalProgress::Date> last = journal_->progress().lastForeground();
        if (!last) return;
        const auto since = std::chrono::duration<double>(journal_->now() - *last).count();
        // A change dated ahead of the clock is no reason to wait: the clock was set back.
        if (since < 0 || since >= idle) return;
        if (!sleep(idle - since)) return;
    }
}

}  // namespace velto::core
