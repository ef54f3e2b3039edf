// After a ticket's files were all visited: are its old paths gone from the library? The
// first findings start one repair stage; what remains after it is recorded on the ticket.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Candidate = PathFixupTicket::Candidate;
using Status = PathFixupTicket::Candidate::Status;

namespace {

bool anyPending(const PathFixupTicket& ticket) {
    return ticket.candidates && std::ranges::any_of(*ticket.candidates, [](const Candidate& c) {
               return c.status == Status::pending;
           });
}

constexpr const char* kRepairFailedPrefix = "补修失败：";

}  // namespace

void PathFixupWorker::verify(PathFixupTicket& ticket, const fs::path& url) {
    if (anyPending(ticket) || base::TaskBase::isCancelled()) return;
    const std::vector<PathDiagnostic> findings = verifyReferences(ticket);
    if (findings.empty() || ticket.verificationPass.value_or(0) != 0) {
        finishVerification(ticket, url, findings);
        return;
    }

    // The repair stage, once per ticket.
    ticket.verificationPass = 1;
    ticket.verifiedAt.reset();
    std::vector<PathDiagnostic> residuals = findings;
    std::set<std::string> files;
    for (const PathDiagnostic& finding : findings)
        files.insert(finding.file);
    if (!ticket.candidates) ticket.candidates.emplace();
    std::vector<Candidate>& candidates = *ticket.candidates;
    for (const std::string& file : files) {
        try {
            reparseReference(file);
        } catch (const JournalAbort&) {
            throw;
        } catch (const std::exception& error) {
            residuals.push_back(PathDiagnostic{
                .file = file, .line = 0, .text = {}, .reason = ErrorDescription::describe(error)});
        }
        const auto found = std::ranges::find(candidates, file, &Candidate::path);
        if (found != candidates.end()) {
            found->status = Status::pending;
        } else {
            candidates.push_back(Candidate{.path = file});
        }
    }
    ticket.residuals = std::move(residuals);
    ticket.settleStatus(journal_->now());
    writeTicket(ticket, url);

    for (Candidate& candidate : candidates) {
        if (candidate.status != Status::pending) continue;
        waitForQuiet();
        candidate = fix(std::move(candidate));
    }
    if (anyPending(ticket)) {
        // "verifiedAt" stays absent: the next pass visits the file and then finishes.
        ticket.settleStatus(journal_->now());
        writeTicket(ticket, url);
        return;
    }
    finishVerification(ticket, url, verifyReferences(ticket));
}

void PathFixupWorker::finishVerification(PathFixupTicket& ticket, const fs::path& url,
                                         const std::vector<PathDiagnostic>& findings) {
    std::vector<PathDiagnostic> residuals;
    residuals.reserve(findings.size());
    for (PathDiagnostic finding : findings) {
        if (ticket.candidates) {
            const auto failed = std::ranges::find_if(*ticket.candidates, [&](const Candidate& c) {
                return c.path == finding.file && c.status == Status::failed;
            });
            if (failed != ticket.candidates->end() && failed->failure)
                finding.reason = kRepairFailedPrefix + *failed->failure;
        }
        residuals.push_back(std::move(finding));
    }
    ticket.residuals = std::move(residuals);
    ticket.verifiedAt = PathFixupTicket::timeText(journal_->now());
    ticket.settleStatus(journal_->now());
    if (!findings.empty()) ticket.status = PathFixupTicket::residual;
    writeTicket(ticket, url);
    writeResidualDiagnostics();
}

}  // namespace velto::core
