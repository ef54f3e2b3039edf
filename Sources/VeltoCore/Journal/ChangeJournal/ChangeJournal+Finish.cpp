#include <algorithm>
#include <chrono>
#include <string>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;

namespace {

const base::Logger& logger() {
    static const base::Logger instance("Journal");
    return instance;
}

}  // namespace

void ChangeJournal::finish(Held& held, ChangeRecord& record) {
    const storage::StorageEnvironment& environment = paths_.store.environment();
    if (record.aiRun) {
        // Before anything is written: a run whose changes cannot be accepted leaves the
        // record where it was.
        InternalIntegrity{paths_.store.layout(), gate_, environment}.completed(*record.aiRun);
    }
    if (record.status == Status::running) record.status = Status::completed;
    if (!record.finishedAt) record.finishedAt = now();

    save(held, record, Durability::full);
    testHooks_->fire(Point::completed());
    writeFixups(held, record);

    try {
        cleanupStaging(held, record);
    } catch (const JournalAbort&) {
        throw;
    } catch (const std::exception& error) {
        // A kept record is the user's decision to leave things as they are; its staging
        // folders may hold items that never reached the trash, and they must not keep it
        // from being archived.
        if (record.status != Status::kept) throw;
        logger().error("保持现状后清理暂存失败：{}", ErrorDescription::describe(error));
    }

    const fs::path historyFile = location() / "history" / LegacyRecordCodec::fileName(record.id);
    const bool archivedBefore =
        JournalItem::at(historyFile, *environment.fileSystem, JournalItem::Access::status).exists();
    archive(held, record, "history");

    State& state = this->state(held);
    if (!archivedBefore) ++state.retainedCount;
    state.pruneAfter = std::min(state.pruneAfter, Date(*record.finishedAt) + kHistoryRetention);
    const Date now = environment.now();
    if (!state.migrationBatch &&
        (state.retainedCount > static_cast<std::int64_t>(kHistoryRetentionCount) ||
         now > state.pruneAfter)) {
        try {
            prune(held, now);
        } catch (const JournalAbort&) {
            throw;
        } catch (const std::exception& error) {
            // The record is archived; the history it joined is pruned by the next finish.
            state.pruneAfter = Date::min();
            reportHistoryDiagnostic(
                held, std::string("归档后修剪 history/blob（prune）失败：") + error.what());
        }
    }

    // A migration's and a library move's writes are no edits the library index should
    // take for its own.
    if (record.kind != ChangeKind::migrate && !record.libraryMove)
        JournalOwnWrites::shared().registerRecord(record, paths_);

    if (record.status == Status::completed && !record.libraryMove) {
        ReferenceMaintenance maintenance = referenceMaintenance(held);
        PathReferenceIndex& references = maintenance.references();
        const ReferenceCompletion completion = referenceCompletion(record);
        try {
            references.completed(completion);
            // A fix-up's own rewrites must not be queued as fix-up work again.
            if (completion.isFixup)
                references.aliasWrites.clear();
            else
                maintenance.queueAliasWrites();
        } catch (const JournalAbort&) {
            throw;
        } catch (const std::exception& error) {
            // The change itself is final; the index catches up on its next verification.
            references.record(error);
        }
    }
}

ReferenceCompletion ChangeJournal::referenceCompletion(const ChangeRecord& record) {
    ReferenceCompletion completion;
    completion.isFixup = record.kind == ChangeKind::fixup;
    completion.subjects.insert(record.subjects.begin(), record.subjects.end());
    for (const ChangeRecord::Fixup& fixup : record.fixups)
        completion.subjects.insert(fixup.uuid);

    auto& effects = completion.effects;
    for (const ChangeStep& step : record.steps) {
        if (step.status != ChangeStep::Status::done) continue;
        if (completion.isFixup) {
            if (step.args.op == Kind::write)
                effects.emplace_back(
                    ReferenceCompletion::Wrote{RecordPath::location(step.args.path)});
            continue;
        }
        const JournalOperation& op = effectiveOperation(step);
        const fs::path path = RecordPath::location(op.path);
        switch (op.op) {
            case Kind::move:
            case Kind::restore:
                if (op.to)
                    effects.emplace_back(
                        ReferenceCompletion::Moved{path, RecordPath::location(*op.to)});
                else
                    effects.emplace_back(ReferenceCompletion::Removed{path, true});
                break;
            case Kind::copyTree:
                if (op.to)
                    effects.emplace_back(ReferenceCompletion::Copied{RecordPath::location(*op.to)});
                effects.emplace_back(ReferenceCompletion::Removed{path, true});
                break;
            case Kind::write:
                effects.emplace_back(ReferenceCompletion::Wrote{path});
                break;
            case Kind::rmdir:
            case Kind::trash:
            case Kind::removeTree:
                effects.emplace_back(ReferenceCompletion::Removed{path, false});
                break;
            case Kind::mkdir:
            case Kind::marker:
            case Kind::origin:
                break;
        }
    }
    return completion;
}

}  // namespace velto::core
