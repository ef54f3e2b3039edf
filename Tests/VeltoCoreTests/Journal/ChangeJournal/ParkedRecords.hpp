#pragma once

// Changes that stopped part-way and wait under "attention/" for an answer, made the way the
// journal parks them.

#include <chrono>
#include <cstddef>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::test {

// A change of `operations` in the fixture's library whose first `done` steps ran, stopped
// at the next one.
inline ChangeRecord stopped(JournalFixture& f, const std::vector<JournalOperation>& operations,
                            std::size_t done) {
    std::vector<ChangeStep> steps;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        ChangeStep step = stepOf(operations[i], i < done    ? ChangeStep::Status::done
                                                : i == done ? ChangeStep::Status::running
                                                            : ChangeStep::Status::pending);
        if (i < done) step.result = operations[i];
        steps.push_back(std::move(step));
    }
    ChangeRecord record = recordOf(std::move(steps));
    record.kind = ChangeKind::organize;
    record.cursor = static_cast<std::int64_t>(done);
    record.status = ChangeRecord::Status::running;
    record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    record.library.fileRoot = f.journal->paths().root.url().string();
    return record;
}

// Parks `record` as a change that stopped on a conflict is parked: continue and keep
// offered, or keep alone.
inline ChangeRecord park(JournalFixture& f, ChangeRecord record, bool canContinue = true) {
    auto held = f.journal->enter();
    f.journal->save(held, record, JournalFile::Durability::full);
    f.journal->stop(held, record, JournalError::conflict(f.library / "x"), canContinue);
    return record;
}

}  // namespace velto::core::test
