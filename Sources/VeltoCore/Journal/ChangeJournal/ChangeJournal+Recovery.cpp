#include <filesystem>
#include <optional>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Execution = StepRunner::Context::Execution;
using Status = ChangeRecord::Status;

namespace {

// Takes the record found at `url` to where it belongs. What fails on the way parks the
// record with continue and keep; what parking throws, a JournalAbort, and the failures of
// reading the record and of retiring an undo end the recovery.
void recoverRecord(ChangeJournal& journal, ChangeJournal::Held& held, const fs::path& url) {
    std::optional<ChangeRecord> read = journal.readRecoverable(held, url);
    // A damaged file, moved aside and replaced by its stand-in under "attention/".
    if (!read) return;
    ChangeRecord record = std::move(*read);
    if (record.kind == ChangeKind::undo) {
        (void)journal.retireUndo(held, std::move(record), url);
        return;
    }

    try {
        // Recovery always trashes with the journal's own function: no caller is waiting.
        StepRunner runner = journal.runner(record);
        journal.validate(held, record, runner);
        switch (record.status) {
            case Status::completed:
            case Status::rolledBack:
            case Status::undone:
            case Status::kept:
                // It crashed while being closed: nothing runs again.
                journal.finish(held, record);
                break;
            case Status::attention:
                journal.archive(held, record, "attention");
                break;
            case Status::intent:
                record.status = Status::kept;
                record.failure = ChangeJournal::notStartedReason;
                record.resolution =
                    ChangeRecord::Resolution{ChangeAttentionAction::keep,
                                             ChangeJournal::notStartedReason, true, journal.now()};
                journal.finish(held, record);
                break;
            case Status::running: {
                journal.retireLegacy(held, record, runner);
                if (record.rollbackCursor)
                    throw ChangeInterruption(ChangeJournal::interruptedRollbackReason);
                const auto checkPlannedFacts = [&] {
                    if (!journal.projectedPreconditionsMatch(held, record, runner))
                        throw JournalError::conflict(journal.paths().root.url());
                };
                checkPlannedFacts();
                journal.forward(held, record, runner, Execution::resuming);
                checkPlannedFacts();
                journal.finish(held, record);
                break;
            }
        }
    } catch (const JournalAbort&) {
        throw;
    } catch (const std::exception& error) {
        journal.stop(held, record, error, true);
    }
}

}  // namespace

void ChangeJournal::recover(Held& held) {
    gate_->withEntry("recover", [&] {
        acquireWriter(held);
        State& state = this->state(held);
        if (state.prepared) return;

        try {
            cleanupTemporaryRecords(held);
            for (const fs::path& url : records(held, "active"))
                recoverRecord(*this, held, url);
            settleAttentions(held);
            prune(held, paths_.store.environment().now());
        } catch (const JournalAbort&) {
            // As if the process had died here: the disk stays as it is for the next recovery.
            abortRunning(held);
        } catch (...) {
            // `prepared` stays false: the next call starts over from the beginning.
            held.deliverAfter(progress().publish(std::nullopt));
            throw;
        }

        state.prepared = true;
        if (onFixupsQueued_) held.runAfter(onFixupsQueued_);
        held.deliverAfter(progress().publish(std::nullopt));
    });
}

}  // namespace velto::core
