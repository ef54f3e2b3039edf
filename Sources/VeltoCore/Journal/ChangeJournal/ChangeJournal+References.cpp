#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/Package/LibraryHealthStorage.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFixupsFolder = "fixups";
constexpr std::string_view kDiagnosticsFolder = "diagnostics";
constexpr int kReferenceScanDepth = 3;

}  // namespace

ReferenceMaintenance ChangeJournal::referenceMaintenance(Held& held) {
    const storage::StorageEnvironment environment = paths_.store.environment();
    std::function<void()> queued;
    // The hook may reach this journal again: it is told once the lock is let go.
    if (onFixupsQueued_) queued = [&held, hook = onFixupsQueued_] { held.runAfter(hook); };
    return ReferenceMaintenance(
        references_, location() / kFixupsFolder,
        [this, &held] { return records(held, kFixupsFolder); },
        [environment](const PathFixupTicket& ticket, const fs::path& to) {
            ticket.write(to, environment);
        },
        std::move(queued));
}

void ChangeJournal::writeFixups(Held& held, const ChangeRecord& record) {
    if (record.status != ChangeRecord::Status::completed || record.fixups.empty()) return;

    const storage::StorageEnvironment& environment = paths_.store.environment();
    storage::FileSystem& files = *environment.fileSystem;
    const JournalFile file(JournalFile::standardEnvironment(environment.fileSystem));
    const fs::path folder = location() / kFixupsFolder;
    JournalPaths::noLinks(files, folder / LegacyRecordCodec::fileName(record.id));
    file.createDirectory(folder);

    std::vector<PathFixupTicket::Move> moves;
    moves.reserve(record.fixups.size());
    for (const ChangeRecord::Fixup& fixup : record.fixups)
        moves.push_back({fixup.uuid, fixup.oldPath, fixup.newPath});
    const fs::path store = paths_.store.root();
    const bool filed = PathFixupTicket::create(
        record.id, record.createdAt, moves, paths_.root.url(),
        [&](const base::Uuid& uuid) { return store / uuid.lowercaseString(); }, folder,
        storage::AtomicFile(file.environment()));

    // A library move's tickets wait for the worker's next pass over the moved library.
    if (filed && !record.libraryMove) held.runAfter(onFixupsQueued_);
}

// MARK: upkeep of the path references

LibraryTree ChangeJournal::currentReferenceTree(Held&) {
    if (state_.referenceTree) return *state_.referenceTree;
    FolderScanner scanner(paths_.root.url(), kReferenceScanDepth, nullptr, {},
                          paths_.store.bubbleStorage(), std::make_shared<StoreCounters>(),
                          paths_.store.environment());
    state_.referenceTree = scanner.readTree();
    return *state_.referenceTree;
}

void ChangeJournal::rememberReferenceTree(Held&, LibraryTree tree, bool full) {
    state_.referenceTree = std::move(tree);
    if (!automaticReferenceUpkeep_) return;
    // Only the newest tree is worth the work.
    if (upkeepTask_) upkeep_->cancel(*std::exchange(upkeepTask_, std::nullopt));
    // A task without the caller's context: the upkeep takes a lease of its own and never
    // runs inside the caller's lease or exclusive access. The journal joins it before it
    // goes, so the task never keeps the journal.
    upkeepTask_ = upkeep_->start(
        [this, full](std::stop_token cancel) { maintainReferencesInBackground(cancel, full); });
}

void ChangeJournal::maintainReferencesInBackground(std::stop_token cancel, bool full) {
    OwnedLease lease;
    try {
        lease = gate_->waitAdmit("维护路径引用", cancel);
    } catch (const base::CancellationError&) {
        return;
    } catch (const std::exception& error) {
        auto held = enter();
        references_.record(error);
        return;
    }
    LibraryLease::withCurrent(lease.handle(), [&] {
        auto held = enter();
        // A newer tree may have come while this one waited.
        if (cancel.stop_requested()) return;
        maintainReferences(held, full);
    });
    lease.end();
}

void ChangeJournal::maintainReferences(Held& held, bool full) {
    if (state_.retired || !state_.referenceTree) return;
    const LibraryTree tree = *state_.referenceTree;
    const ReferenceMaintenanceOutcome outcome = referenceMaintenance(held).maintain(tree, full);
    // The library's health check follows a successful upkeep; it is scheduled here once it
    // exists.
    (void)outcome;
}

void ChangeJournal::referenceEvents(Held& held, const std::vector<LibraryFileEvent>& events,
                                    const LibraryTree& tree) noexcept {
    try {
        state_.referenceTree = tree;
    } catch (const std::exception& error) {
        references_.record(error);
        return;
    }
    if (automaticReferenceUpkeep_ || references_.built)
        referenceMaintenance(held).referenceEvents(events, tree);
}

void ChangeJournal::configureReferences(Held& held, const PathVariables& variables) {
    gate_->withEntry("configureReferences", [&] {
        referenceMaintenance(held).configureReferences(variables,
                                                       [&] { return currentReferenceTree(held); });
    });
}

PathFixupTicket ChangeJournal::relocateAliasTicket(Held& held, PathFixupTicket ticket) {
    return referenceMaintenance(held).relocateAliasTicket(
        std::move(ticket), [&] { return currentReferenceTree(held); });
}

std::vector<std::string> ChangeJournal::referenceCandidates(Held& held,
                                                            const PathFixupTicket& ticket) {
    return referenceMaintenance(held).referenceCandidates(
        ticket, [&] { return currentReferenceTree(held); });
}

PathReferenceSummary ChangeJournal::rebuildReferences(Held& held) {
    return referenceMaintenance(held).rebuildReferences([&] { return currentReferenceTree(held); });
}

void ChangeJournal::ensureReferences(Held& held) {
    (void)rebuildReferences(held);
}

std::vector<PathDiagnostic> ChangeJournal::verifyReferences(Held& held,
                                                            const PathFixupTicket& ticket) {
    return referenceMaintenance(held).verifyReferences(ticket,
                                                       [&] { return currentReferenceTree(held); });
}

void ChangeJournal::reparseReference(Held& held, const std::string& path) {
    referenceMaintenance(held).reparseReference(path);
}

void ChangeJournal::rescanReference(Held& held, const fs::path& url) {
    referenceMaintenance(held).rescanReference(url);
}

void ChangeJournal::flushReferences(Held& held) {
    referenceMaintenance(held).flushReferences();
}

void ChangeJournal::writeResidualDiagnostics(Held& held) {
    gate_->withEntry("writeResidualDiagnostics", [&] {
        storage::FileSystem& files = *paths_.store.environment().fileSystem;
        std::vector<PathDiagnostic> residuals;
        for (const fs::path& url : records(held, kFixupsFolder)) {
            PathFixupTicket ticket = PathFixupTicket::read(url, files);
            if (!ticket.residuals) continue;
            residuals.insert(residuals.end(), std::make_move_iterator(ticket.residuals->begin()),
                             std::make_move_iterator(ticket.residuals->end()));
        }
        const LibraryHealthStorage diagnostics(location().parent_path() / kDiagnosticsFolder,
                                               paths_.store.environment());
        diagnostics.write(PathDiagnostic::uniqueLocations(std::move(residuals)),
                          LibraryHealthStorage::residualsName);
    });
}

}  // namespace velto::core
