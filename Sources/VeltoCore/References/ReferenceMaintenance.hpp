#pragma once

// The journal's way into the path-reference machinery: keeps one library's reference index
// current and turns what the index learns into fix-up tickets in the journal's "fixups"
// folder. It holds nothing between calls beyond its collaborators: every state lives in the
// index and in the ticket files, so the journal makes a fresh one whenever it needs one.
//
// Three kinds of ticket come out of it: relocation tickets (a Bubble of the tree is not where
// the index last saw it and no change told it so), alias tickets (documents name a Bubble by
// a former path; `incremental` set, one candidate per document) and settled tickets whose
// unresolved, failed or skipped candidates are made pending again because their documents or
// the path variables changed. Every ticket written is announced to `onFixupsQueued` once,
// after the write.
//
// A ticket file that is no ticket never stops this work: it is renamed aside as
// "<name>.corrupt", recorded in the index, and the other tickets are used. A link on a
// ticket's path and a file that cannot be read still end the operation.
//
// No lock: it runs, like the index, under the lock of the journal that owns the index.
// Operations marked "entry" run inside an entry of the index's gate with that label (joining
// the caller's lease when the task holds one) and fail with the gate's refusal before any
// work.

#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Index/PathReference.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"
#include "VeltoCore/Store/PathDiagnostic.hpp"

namespace velto::core {

// Gives the library's current tree; may fail. Called only when an operation needs it.
using ReferenceTreeSource = std::function<LibraryTree()>;

// How a routine upkeep ended.
struct ReferenceMaintenanceOutcome {
    // The error that stopped the upkeep.
    struct Failed {
        std::exception_ptr error;
    };
    struct Done {};

    std::variant<Failed, Done> value;

    bool isDone() const { return std::holds_alternative<Done>(value); }
    // The failure; null when done.
    std::exception_ptr error() const {
        const auto* failed = std::get_if<Failed>(&value);
        return failed ? failed->error : nullptr;
    }
};

class ReferenceMaintenance {
public:
    using ListTickets = std::function<std::vector<std::filesystem::path>()>;
    using WriteTicket =
        std::function<void(const PathFixupTicket&, const std::filesystem::path& to)>;

    ReferenceMaintenance(PathReferenceIndex& references, std::filesystem::path fixups,
                         ListTickets listTickets, WriteTicket writeTicket,
                         std::function<void()> onFixupsQueued);

    PathReferenceIndex& references() const { return references_; }
    // The folder of the fix-up tickets.
    const std::filesystem::path& fixups() const { return fixups_; }

    // Routine upkeep after a library scan, under the caller's lease: relocation tickets, then
    // a rebuild when the index was never built, else a target update (`full`: a full rescan),
    // then alias writes queued. A missing library root fails without touching the index;
    // every other failure is recorded in the index. Never throws.
    ReferenceMaintenanceOutcome maintain(const LibraryTree& tree, bool full) noexcept;
    // Incremental upkeep after file events: a changed rules file re-read first, relocations,
    // the index updated (rebuilt when unbuilt), settled candidates of the changed documents
    // reopened, alias writes queued. Every failure is recorded and ends the call.
    void referenceEvents(const std::vector<LibraryFileEvent>& events,
                         const LibraryTree& tree) noexcept;
    // Entry "referenceCandidates": the documents the worker makes the ticket's candidates
    // from. The ticket's old paths become aliases of their targets first; when that taught
    // the index something, the documents with unresolved or untargeted literals are read
    // again. An alias ticket answers its own candidates' paths.
    std::vector<std::string> referenceCandidates(const PathFixupTicket& ticket,
                                                 const ReferenceTreeSource& tree);
    // The alias ticket with each candidate moved along with its owning Bubble; any other
    // ticket unchanged, without loading anything. Writes nothing.
    PathFixupTicket relocateAliasTicket(PathFixupTicket ticket, const ReferenceTreeSource& tree);
    // Entry "rebuildReferences": a full rescan (seeded from the pending tickets when the
    // index was never built), then alias writes queued. Answers the index's summary.
    PathReferenceSummary rebuildReferences(const ReferenceTreeSource& tree);
    // New path variables: stored, the index rebuilt, and every unresolved, failed or skipped
    // candidate of the "unresolved" and "residual" tickets made pending again. The caller
    // takes the gate entry.
    void configureReferences(const PathVariables& variables, const ReferenceTreeSource& tree);
    // Files the index's alias writes as one alias ticket, less the documents a pending
    // candidate covers already, those whose Bubbles a pending change ticket moves, and those
    // the index no longer holds. Afterwards the alias writes are empty; a failure keeps them.
    void queueAliasWrites();
    // Entry "verifyReferences": the index made ready, then the places where the ticket's old
    // addresses are still written.
    std::vector<PathDiagnostic> verifyReferences(const PathFixupTicket& ticket,
                                                 const ReferenceTreeSource& tree);
    // Entry "reparseReference": reads one document from scratch, forgetting its alias notes.
    void reparseReference(const std::string& path);
    // Entry "rescanReference": reads one document again, whatever its status says.
    void rescanReference(const std::filesystem::path& url);
    // Entry "flushReferences": writes the index when it changed.
    void flushReferences();
    // The references whose target is gone, or recorded as not present, in the index as it
    // stands (nothing is loaded): by document, then in reference order. Never throws.
    std::vector<LibraryHealthReport::Dangling> healthDangling() const noexcept;

    // Why a dangling reference is reported.
    static constexpr std::string_view kDanglingReason = "目标不存在或已删除";

private:
    // The index loaded and current: origins synchronised when built, else rebuilt.
    void ensure(const ReferenceTreeSource& tree);
    // A ticket for every Bubble of the tree found away from its target's path.
    void referenceRelocations(const LibraryTree& tree);
    // Reopens the settled candidates of "unresolved" and "residual" tickets that one of
    // `urls` names (all of them when the rules file is among them).
    void retryUnresolvedReferences(const std::vector<std::filesystem::path>& urls);
    // Before the first full rescan: targets from the tree, former paths of the pending
    // tickets as aliases and as the former places the rescan resolves documents against.
    void seedReferenceSnapshot(const LibraryTree& tree);
    // Every ticket, in processing order; what is no ticket is set aside and recorded.
    std::vector<PathFixupTicket::Entry> readTickets();
    // Writes a new ticket under its id and announces it.
    void fileTicket(const PathFixupTicket& ticket);
    // A new pending ticket dated now, with a fresh id.
    PathFixupTicket newTicket() const;
    void announce() const;

    PathReferenceIndex& references_;
    std::filesystem::path fixups_;
    ListTickets listTickets_;
    WriteTicket writeTicket_;
    std::function<void()> onFixupsQueued_;
};

}  // namespace velto::core
