#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {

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

}  // namespace velto::core
