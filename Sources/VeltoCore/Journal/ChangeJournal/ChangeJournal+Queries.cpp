#include <algorithm>
#include <chrono>
#include <string>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Action = ChangeAttentionAction;
using Durability = JournalFile::Durability;
using Execution = StepRunner::Context::Execution;
using Status = ChangeRecord::Status;

namespace {

// The answer `action` may be given to `record`, as it was found under "attention/" for `id`.
void checkDecision(const ChangeRecord& record, const base::Uuid& id, Action action) {
    if (action == Action::rollback)
        throw JournalError::invalidRecord("a rollback, which no longer runs");
    if (record.id != id) throw JournalError::invalidRecord("a parked record of another id");
    if (!record.attention) throw JournalError::invalidRecord("a parked record without a question");
    if (std::ranges::find(record.attention->actions, action) == record.attention->actions.end())
        throw JournalError::invalidRecord("an answer its question does not offer");
    // Half a library move cannot be left as it is: it only ever runs on to its end.
    if (record.libraryMove && action == Action::keep)
        throw JournalError::invalidRecord("keeping a library move");
}

}  // namespace

std::vector<ChangeAttention> ChangeJournal::attentions(Held& held) {
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    std::vector<ChangeAttention> result;
    for (const fs::path& url : records(held, "attention")) {
        ChangeRecord record = LegacyRecordCodec::read(url, files);
        if (record.attention) result.push_back(std::move(*record.attention));
    }
    return result;
}

ChangeRecord ChangeJournal::resolve(Held& held, const base::Uuid& id, Action action,
                                    const std::optional<std::string>& automatic,
                                    StepRunner::Recycle recycling) {
    return gate_->withEntry("resolve", [&]() -> ChangeRecord {
        acquireWriter(held);
        storage::FileSystem& files = *paths_.store.environment().fileSystem;
        const JournalFile file(
            JournalFile::standardEnvironment(paths_.store.environment().fileSystem));
        const std::string name = LegacyRecordCodec::fileName(id);
        const fs::path parked = location() / "attention" / name;
        JournalPaths::noLinks(files, parked);
        ChangeRecord record = LegacyRecordCodec::read(parked, files);
        checkDecision(record, id, action);
        if (record.kind == ChangeKind::undo) return retireUndo(held, std::move(record), parked);

        StepRunner runner = this->runner(record, std::move(recycling));
        if (action == Action::continue_) validate(held, record, runner);
        const fs::path active = location() / "active";
        file.createDirectory(active);
        file.move(parked, active / name);

        try {
            record.resolution = ChangeRecord::Resolution{
                action, automatic.value_or(userResolutionReason), automatic.has_value(), now()};
            if (action == Action::keep) {
                finishStagedTrash(held, record, runner);
                record.status = Status::kept;
                appendLocations(held, record);
                record.failure = record.resolution->reason;
            } else {
                record.status = Status::running;
                save(held, record, Durability::barrier);
                const auto checkContinuable = [&] {
                    if (record.rollbackCursor)
                        throw ChangeInterruption("旧版撤回曾中断，保留当前内容位置");
                    if (!projectedPreconditionsMatch(held, record, runner))
                        throw JournalError::conflict(paths_.root.url());
                };
                checkContinuable();
                forward(held, record, runner, Execution::resuming);
                checkContinuable();
                appendLocations(held, record);
            }
            finish(held, record);
        } catch (const JournalAbort&) {
            abortRunning(held);
        } catch (const std::exception& error) {
            try {
                stop(held, record, error, true);
            } catch (const JournalAbort&) {
                abortRunning(held);
            } catch (...) {
                held.deliverAfter(progress().publish(std::nullopt));
                throw;
            }
            held.deliverAfter(progress().publish(std::nullopt));
            throw;
        }
        held.deliverAfter(progress().publish(std::nullopt));
        return record;
    });
}

}  // namespace velto::core
