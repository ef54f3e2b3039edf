#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

#include <algorithm>
#include <cassert>
#include <string>
#include <unordered_set>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

JournalPaths journalPaths(ChangeJournal::Setup& setup) {
    auto location = std::make_shared<JournalDirectory>(setup.store.layout().journal(setup.root));
    return JournalPaths(std::move(setup.root), std::move(setup.store), std::move(setup.trashRoots),
                        std::move(location));
}

}  // namespace

ChangeJournal::Held::Held(ChangeJournal& journal) : journal_(&journal), lock_(journal.lock_) {
    journal_->owner_.store(std::this_thread::get_id());
}

ChangeJournal::Held::Held(Held&& other) noexcept
    : journal_(std::exchange(other.journal_, nullptr)),
      lock_(std::move(other.lock_)),
      deliveries_(std::move(other.deliveries_)),
      actions_(std::move(other.actions_)) {}

ChangeJournal::Held::~Held() {
    if (journal_ == nullptr) return;
    journal_->owner_.store(std::thread::id());
    lock_.unlock();
    // Destroying a delivery hands out what it holds, now that the lock is free.
    deliveries_.clear();
    for (auto& action : std::exchange(actions_, {})) {
        try {
            action();
        } catch (const std::exception& error) {
            base::Logger("Journal").error("A callback after the journal's lock failed: {}",
                                          ErrorDescription::describe(error));
        } catch (...) {
            base::Logger("Journal").error("A callback after the journal's lock failed");
        }
    }
}

void ChangeJournal::Held::deliverAfter(JournalProgress::Delivery delivery) {
    deliveries_.push_back(std::move(delivery));
}

void ChangeJournal::Held::runAfter(std::function<void()> action) {
    if (action) actions_.push_back(std::move(action));
}

ChangeJournal::ChangeJournal(Setup setup)
    : generation_{base::Uuid::random()},
      paths_(journalPaths(setup)),
      gate_(std::move(setup.gate)),
      testHooks_(std::make_shared<JournalTestHooks>()),
      recycle_(std::move(setup.recycle)),
      onFixupsQueued_(std::move(setup.onFixupsQueued)),
      automaticReferenceUpkeep_(setup.automaticReferenceUpkeep),
      progress_(std::make_unique<JournalProgress>(paths_.store.environment().now)),
      references_(paths_.root, paths_.store, paths_.store.environment(), gate_),
      upkeep_(std::make_unique<LibraryIndexTasks>()),
      queue_(std::make_unique<base::SerialQueue>("ChangeJournal")) {
    state_.healthBusy = setup.healthBusy;
}

ChangeJournal::~ChangeJournal() {
    // The upkeep works on this journal; it ends before anything of it goes.
    upkeep_->shutdown();
    // Pending asynchronous calls still run against a whole journal.
    queue_.reset();
    if (state_.lockFD >= 0) {
        // Closing the descriptor lets go of the lock on it.
        paths_.store.environment().fileSystem->close(state_.lockFD);
        state_.lockFD = -1;
    }
    progress_->finishAll().run();
}

ChangeJournal::Held ChangeJournal::enter() {
    // Code the journal calls back while holding its lock would wait for itself here.
    assert(owner_.load() != std::this_thread::get_id() &&
           "a callback of the change journal called the same journal again");
    return Held(*this);
}

JournalPaths ChangeJournal::scopedPaths(const ChangeRecord& record) const {
    JournalPaths scoped = paths_;
    scoped.accessRoots.clear();
    if (!record.accessRoots) return scoped;

    std::unordered_set<std::string> trashParents;
    for (const auto& step : record.steps) {
        const auto& trashURL = effectiveOperation(step).trashURL;
        if (trashURL)
            trashParents.insert(JournalPaths::canonical(fs::path(*trashURL).parent_path()));
    }
    for (const auto& root : *record.accessRoots) {
        if (!trashParents.contains(JournalPaths::canonical(root)))
            scoped.accessRoots.emplace_back(root);
    }
    return scoped;
}

StepRunner ChangeJournal::runner(const ChangeRecord& record, StepRunner::Recycle recycle) const {
    return StepRunner(scopedPaths(record), record.subjects, testHooks_,
                      recycle ? std::move(recycle) : recycle_);
}

PlanTime ChangeJournal::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        paths_.store.environment().now());
}

const JournalOperation& ChangeJournal::effectiveOperation(const ChangeStep& step) {
    return step.result ? *step.result : step.args;
}

}  // namespace velto::core
