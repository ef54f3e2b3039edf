#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

#include <algorithm>

#include "VeltoCore/Journal/ChangeJournal/RecordPath.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using Precondition = ChangeRecord::Precondition;

namespace {

// The facts as they stand once `operation` has been carried out.
void project(std::vector<Precondition>& facts, const JournalOperation& operation) {
    const fs::path path = RecordPath::location(operation.path);
    if (operation.op == Kind::trash) {
        std::erase_if(facts, [&](const Precondition& fact) {
            return RecordPath::below(RecordPath::location(fact.filePath), path).has_value();
        });
    }
    for (Precondition& fact : facts) {
        switch (operation.op) {
            case Kind::move:
            case Kind::restore:
                if (!operation.to) break;
                if (auto moved = RecordPath::rebased(RecordPath::location(fact.filePath), path,
                                                     RecordPath::location(*operation.to))) {
                    fact.filePath = moved->native();
                }
                break;
            case Kind::write:
            case Kind::origin:
            case Kind::marker:
                if (RecordPath::same(RecordPath::location(fact.filePath), path)) {
                    fact.sha256 = operation.content
                                      ? std::optional<std::string>(operation.content->sha256)
                                      : std::nullopt;
                }
                break;
            default:
                break;
        }
    }
}

bool holds(const Precondition& fact, const StepRunner& runner) {
    storage::FileSystem& files = *runner.paths.store.environment().fileSystem;
    const fs::path path = RecordPath::location(fact.filePath);
    runner.paths.checked(path, runner.subjects);
    if (fact.identity) return fact.identity->matches(path, files);
    // Judged and hashed through one descriptor: a FIFO put in its place is never read.
    const JournalItem item = JournalItem::at(path, files, JournalItem::Access::content);
    if (!item.exists()) return !fact.sha256;
    return item.status().isRegular() && fact.sha256 && item.digest() == *fact.sha256;
}

}  // namespace

bool ChangeJournal::projectedPreconditionsMatch(Held&, const ChangeRecord& record,
                                                const StepRunner& runner) {
    // Only an agent's change was planned on facts it could have raced with.
    if (record.initiator != ChangeInitiator::ai) return true;
    try {
        std::vector<Precondition> facts = record.preconditions;
        for (const ChangeStep& step : record.steps) {
            if (step.status == ChangeStep::Status::done) {
                project(facts, effectiveOperation(step));
            } else if (step.status == ChangeStep::Status::running) {
                JournalOperation operation = effectiveOperation(step);
                const StepRunner::Context context{record.id, step.index,
                                                  StepRunner::Context::Execution::resuming};
                if (runner.inspect(operation, context) == StepRunner::State::applied)
                    project(facts, operation);
            }
        }
        return std::ranges::all_of(facts,
                                   [&](const Precondition& fact) { return holds(fact, runner); });
    } catch (const JournalAbort&) {
        // A harness stopping the journal here stops it, whatever the answer would have been.
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace velto::core
