// What the worker asks of its journal and its store. Every journal call takes the journal's
// lock on the worker's own thread, inside the worker's lease, so the gate entries the journal
// takes are those of the pass.

#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"

namespace velto::core {

namespace fs = std::filesystem;

bool PathFixupWorker::journalRetired() {
    auto held = journal_->enter();
    return journal_->state(held).retired;
}

bool PathFixupWorker::aiRunActive() {
    auto held = journal_->enter();
    return journal_->aiRunActive(held);
}

PathFixupTicket PathFixupWorker::relocateAliasTicket(PathFixupTicket ticket) {
    auto held = journal_->enter();
    return journal_->relocateAliasTicket(held, std::move(ticket));
}

std::vector<std::string> PathFixupWorker::referenceCandidates(const PathFixupTicket& ticket) {
    auto held = journal_->enter();
    return journal_->referenceCandidates(held, ticket);
}

std::optional<PathReferenceRewrite> PathFixupWorker::rewrite(const fs::path& disk) {
    auto held = journal_->enter();
    return journal_->referenceMaintenance(held).references().rewrite(disk);
}

void PathFixupWorker::rescanReference(const fs::path& disk) {
    auto held = journal_->enter();
    journal_->rescanReference(held, disk);
}

void PathFixupWorker::flushReferences() {
    auto held = journal_->enter();
    journal_->flushReferences(held);
}

std::vector<PathDiagnostic> PathFixupWorker::verifyReferences(const PathFixupTicket& ticket) {
    auto held = journal_->enter();
    return journal_->verifyReferences(held, ticket);
}

void PathFixupWorker::reparseReference(const std::string& path) {
    auto held = journal_->enter();
    journal_->reparseReference(held, path);
}

void PathFixupWorker::writeResidualDiagnostics() {
    auto held = journal_->enter();
    journal_->writeResidualDiagnostics(held);
}

ChangeRecord PathFixupWorker::execute(const ChangeRecord& record) {
    auto held = journal_->enter();
    return journal_->executeRecord(held, record.id, record.kind, {}, {},
                                   [&](ChangeJournal::Held&) { return record; });
}

std::optional<std::vector<fs::path>> PathFixupWorker::blockedFolders() const {
    const std::shared_ptr<BubbleStore> store = store_.lock();
    if (!store) return std::nullopt;
    return store->fixupBlockedFolders();
}

std::shared_ptr<LibraryIndex> PathFixupWorker::libraryIndex(BubbleStore& store) {
    return store.libraryIndex(root_, std::nullopt, false);
}

}  // namespace velto::core
