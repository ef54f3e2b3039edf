#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {

namespace fs = std::filesystem;

ChangeOutcome ChangeJournal::outcome(const ChangeRecord& record) {
    if (!record.sequence) throw JournalError::invalidRecord("a finished record without sequence");
    ChangeOutcome outcome;
    outcome.id = record.id;
    outcome.sequence = *record.sequence;
    // A kept record stopped part-way; calling it completed would tell its submitter that all
    // of the change is in the library.
    outcome.status =
        record.status == ChangeRecord::Status::kept ? EndStatus::kept : EndStatus::completed;
    outcome.replanned = record.replanned > 0;
    outcome.subjects = record.subjects;
    outcome.finishedAt = record.finishedAt.value_or(record.updatedAt);
    outcome.resolution = record.resolution;
    outcome.effects.reserve(record.steps.size());
    for (const ChangeStep& step : record.steps)
        outcome.effects.push_back(effectiveOperation(step).effect());
    return outcome;
}

ChangeOutcome ChangeJournal::submitLegacy(Held& held, const ChangePlan& plan,
                                          const std::optional<ChangeBasis>& basis,
                                          StepRunner::Recycle recycling,
                                          const ChangeSubmitting::Validation& validating) {
    return gate_->withEntry("submit", [&] {
        if (basis) checkBasis(held, *basis);
        const ChangeRecord record = gate_->withEntry("execute", [&] {
            Validating check;
            if (validating) {
                check = [&validating](const ChangeRecord& done) { validating(outcome(done)); };
            }
            return executePlan(held, plan, std::move(recycling), check);
        });
        return outcome(record);
    });
}

void ChangeJournal::checkBasis(Held&, const ChangeBasis& basis) {
    if (basis.generation != generation_) throw LibrarySessionError::staleBasis();
    const PlanFiles files(paths_.store.environment().fileSystem);
    for (const auto& [url, expected] : basis.fingerprints) {
        files.checked(url);
        const std::optional<storage::FileStatus> status =
            PlanFiles::converting(url, [&] { return files.info(url); });
        if (!status) {
            if (expected) throw LibrarySessionError::staleBasis();
            continue;
        }
        if (!status->isRegular()) throw JournalError::conflict(url);
        // A file that must not exist has no content worth reading.
        if (!expected) throw LibrarySessionError::staleBasis();
        const std::string digest = PlanFiles::converting(url, [&] {
            // Hashed through the descriptor it was opened with, so a file swapped in after
            // the look above is judged, not read past.
            return files.withRegularFile(url, [&](int fd, std::int64_t) {
                storage::ContentHash::Running hash;
                files.stream(fd, url, std::nullopt, [&](std::span<const std::uint8_t> piece) {
                    hash.update(piece.data(), piece.size());
                });
                return hash.finish();
            });
        });
        if (digest != *expected) throw LibrarySessionError::staleBasis();
    }
}

ChangePreparation<std::monostate> ChangeJournal::prepareLegacy(Held& held,
                                                               const ChangePreparing::Body& body) {
    return gate_->withEntry("prepare", [&] {
        // The body looks at the library as the last run left it, not halfway through a change.
        recover(held);
        const std::optional<std::int64_t> before = state_.lastSequence;
        LegacyScanRepairer repairs = scanRepairs(held);
        const std::optional<ChangePlan> plan = body(repairs);
        std::optional<ChangeOutcome> submitted;
        if (plan) submitted = submitLegacy(held, *plan, std::nullopt, {}, {});
        return ChangePreparation<std::monostate>{
            {}, std::move(submitted), state_.lastSequence != before};
    });
}

ChangeRecord ChangeJournal::executePlan(Held& held, const ChangePlan& plan,
                                        StepRunner::Recycle recycling,
                                        const Validating& validating) {
    // The bodies are stored inside the preparation, under the same hold as the save that
    // follows it, so no pruning can remove a blob before the record that names it exists.
    return executeRecord(
        held, plan.id, plan.kind, std::move(recycling), validating, [this, &plan](Held& inner) {
            return legacyRecord(inner, plan,
                                [this, &inner](const fs::path& source, std::int64_t count,
                                               const std::string& sha256) {
                                    storeFileBody(inner, source, count, sha256);
                                });
        });
}

LegacyScanRepairer ChangeJournal::scanRepairs(Held& held) {
    // Still to come: the rest of the table of findings that resolves each as a journaled
    // change.
    return LegacyScanRepairer([this, &held](const ScanFinding& finding) -> ScanResolution {
        if (const auto* found = std::get_if<ScanFinding::Migration>(&finding.value)) {
            return ScanResolution{ScanResolution::Migrated{migrate(held, *found->migration)}};
        }
        throw std::logic_error("resolving scan findings is not built yet");
    });
}

}  // namespace velto::core
