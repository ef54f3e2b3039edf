#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"
#include "VeltoCore/Journal/ChangeJournal/JournalReplanner.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Execution = StepRunner::Context::Execution;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;

namespace {

// Whether a conflict leaves this kind of step failed: what it makes cannot be found again
// elsewhere, while a moved or trashed item may still be followed.
bool conflictFails(Kind kind) {
    return kind == Kind::mkdir || kind == Kind::write || kind == Kind::marker ||
           kind == Kind::origin || kind == Kind::copyTree;
}

// Runs `body`, an inspection, run or re-plan of step `index`; a conflict it raises fails the
// step where its kind says so, and passes on unchanged.
template <class Body>
decltype(auto) judged(ChangeRecord& record, std::size_t index, const JournalOperation& operation,
                      Body&& body) {
    try {
        return body();
    } catch (const JournalError& error) {
        if (error.kind() == JournalError::Kind::conflict && conflictFails(operation.op)) {
            record.steps[index].status = ChangeStep::Status::failed;
        }
        throw;
    }
}

// Whether the access root `text`, at or under the library or the store, is the staging folder
// of one of `record`'s copies: named for this record and a step number, and the source of one
// of its moves to a sibling that the record may touch without any access root (`paths` holds
// none). Such a root opens only a place beside what the change may write anyway, and so lets
// a copy be staged beside a Bubble's internal folder, where nothing else lets a change act.
bool transferStaging(const ChangeRecord& record, const std::string& text,
                     const JournalPaths& paths) {
    const fs::path root(storage::PathAlias::standardized(text));
    const std::string prefix = ".velto-copy-" + record.id.uuidString() + "-";
    const std::string name = root.filename().native();
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    for (const ChangeStep& step : record.steps) {
        const JournalOperation& operation = step.args;
        if (operation.op != Kind::move || !operation.to) continue;
        if (!RecordPath::same(RecordPath::location(operation.path), root)) continue;
        const fs::path destination(storage::PathAlias::standardized(*operation.to));
        if (!RecordPath::same(destination.parent_path(), root.parent_path())) continue;
        try {
            paths.checked(destination, record.subjects);
            return true;
        } catch (const JournalError& error) {
            if (error.kind() != JournalError::Kind::unsafePath) throw;
        }
    }
    return false;
}

}  // namespace

void ChangeJournal::forward(Held& held, ChangeRecord& record, StepRunner& runner,
                            Execution execution) {
    if (record.cursor < 0) throw JournalError::invalidRecord("a cursor before the first step");
    const auto stepCount = [&] { return static_cast<std::int64_t>(record.steps.size()); };
    std::optional<std::int64_t> resumed;
    if (execution == Execution::resuming && record.cursor < stepCount() &&
        record.steps[static_cast<std::size_t>(record.cursor)].status ==
            ChangeStep::Status::running) {
        resumed = record.cursor;
    }

    // A re-plan may append a step, so the count is read anew on every turn.
    while (record.cursor < stepCount()) {
        const std::int64_t i = record.cursor;
        const auto at = static_cast<std::size_t>(i);
        const StepRunner::Context context{record.id, i,
                                          resumed == i ? Execution::resuming : Execution::initial};

        if (record.steps[at].status != ChangeStep::Status::running) {
            record.steps[at].status = ChangeStep::Status::running;
            if (!record.steps[at].startedAt) record.steps[at].startedAt = now();
            save(held, record, Durability::barrier);
        }
        testHooks_->fire(Point::started(i));

        JournalOperation operation = effectiveOperation(record.steps[at]);
        StepRunner::State state =
            judged(record, at, operation, [&] { return runner.inspect(operation, context); });

        if (state == StepRunner::State::blocked) {
            bool replanned = false;
            if (!record.migrationCheckpoint.value_or(false) && record.replanned == 0 &&
                record.initiator != ChangeInitiator::ai) {
                replanned = judged(record, at, operation,
                                   [&] { return JournalReplanner::replan(record, at, runner); });
            }
            if (replanned) {
                runner.subjects = record.subjects;
                record.replanned = 1;
                externalize(held, record);
                save(held, record, Durability::barrier);
                testHooks_->fire(Point::started(i));
                operation = record.steps[at].args;
                state = judged(record, at, operation,
                               [&] { return runner.inspect(operation, context); });
            }
            if (!replanned || state == StepRunner::State::blocked) {
                record.steps[at].status = ChangeStep::Status::failed;
                throw JournalError::conflict(fs::path(operation.path));
            }
        }

        if (state == StepRunner::State::pending) {
            judged(record, at, operation, [&] {
                runner.run(operation, context, true, [&](const JournalOperation& trashed) {
                    // Saved before anything else: a crash after the move must still know
                    // where the item went.
                    record.steps[at].result = trashed;
                    save(held, record, Durability::barrier);
                });
            });
            testHooks_->fire(Point::mutation(i));
        }

        InternalIntegrity{paths_.store.layout(), gate_, paths_.store.environment()}.completed(
            operation.effect());
        record.steps[at].result = operation;

        if (state == StepRunner::State::applied && operation.op == Kind::trash &&
            !operation.trashURL && !record.resolution) {
            // Gone before the trash step could say where: taken to be in the trash already.
            record.resolution = ChangeResolution{
                ChangeAttentionAction::continue_,
                "自动继续：「" + RecordPath::location(operation.path).filename().string() +
                    "」已移到废纸篓",
                true, now()};
        }

        const PlanTime finished = now();
        record.steps[at].status = ChangeStep::Status::done;
        record.steps[at].doneAt = finished;
        record.cursor = i + 1;
        if (record.cursor < stepCount()) {
            // In the same write: on disk one step is always the running one.
            ChangeStep& next = record.steps[at + 1];
            next.status = ChangeStep::Status::running;
            next.startedAt = finished;
        }
        save(held, record, Durability::barrier);

        ChangeProgress progress;
        progress.recordID = record.id;
        progress.kind = record.kind;
        progress.title = record.title;
        progress.stepIndex = record.cursor;
        progress.stepCount = stepCount();
        progress.startedAt = record.createdAt;
        progress.initiator = record.initiator;
        held.deliverAfter(progress_->publish(std::move(progress)));

        testHooks_->fire(Point::done(i));
    }
}

void ChangeJournal::validate(Held&, const ChangeRecord& record, const StepRunner& runner) {
    const bool checkpoint = record.migrationCheckpoint.value_or(false);
    if (checkpoint && !MigrationCheckpoint::supports(record)) {
        throw JournalError::invalidRecord(
            "a checkpoint record with steps a checkpoint cannot keep");
    }
    if (record.schema != 1 && !(checkpoint && record.schema == 2)) {
        throw JournalError::invalidRecord("an unknown record schema");
    }
    if (JournalPaths::canonical(record.library.fileRoot) !=
        JournalPaths::canonical(paths_.root.url())) {
        throw JournalError::invalidRecord("a record of another library");
    }
    for (std::size_t position = 0; position < record.steps.size(); ++position) {
        if (record.steps[position].index != static_cast<std::int64_t>(position)) {
            throw JournalError::invalidRecord("a step out of its place");
        }
    }

    if (record.accessRoots) {
        std::unordered_set<std::string> trashParents;
        for (const ChangeStep& step : record.steps) {
            const auto& trashURL = effectiveOperation(step).trashURL;
            if (trashURL)
                trashParents.insert(
                    JournalPaths::canonical(RecordPath::location(*trashURL).parent_path()));
        }
        storage::FileSystem& files = *paths_.store.environment().fileSystem;
        const fs::path package = paths_.store.layout().package();
        for (const std::string& text : *record.accessRoots) {
            const fs::path root(text);
            // A root that holds the library or the package would open every Bubble's internal
            // folder and every journal to the change, past the checks made for them.
            if (!root.is_absolute() || storage::hasParentComponent(text) ||
                storage::PathAlias::standardized(text) == "/" ||
                storage::PathAlias::relative(paths_.root.url(), root) ||
                storage::PathAlias::relative(package, root)) {
                throw JournalError::unsafePath(root);
            }
            // One inside them could open another Bubble's internal folder; only a copy's
            // staging beside the record's own destination is one there.
            if ((storage::PathAlias::relative(root, paths_.root.url()) ||
                 storage::PathAlias::relative(root, paths_.store.root())) &&
                !transferStaging(record, text, paths_)) {
                throw JournalError::unsafePath(root);
            }
            // Only where a trashed item went: never entered, so its links do not matter.
            if (trashParents.contains(JournalPaths::canonical(root))) continue;
            JournalPaths::noLinks(files, root);
        }
    }

    for (const ChangeStep& step : record.steps) {
        runner.validate(step.args);
        if (step.result) runner.validate(*step.result);
    }
}

void ChangeJournal::retireLegacy(Held&, const ChangeRecord& record, const StepRunner& runner) {
    if (!record.legacyAdoptionFile) return;
    const fs::path file(*record.legacyAdoptionFile);
    runner.paths.checked(file, record.subjects);
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    const JournalItem item = JournalItem::at(file, files);
    if (!item.exists()) return;
    if (!record.legacyAdoptionHash || !item.status().isRegular() ||
        item.digest() != *record.legacyAdoptionHash) {
        throw JournalError::conflict(file);
    }
    auto folder = storage::DirectoryHandle::openParent(files, file);
    if (!folder) {
        if (storage::isLinkRefusal(folder.error())) throw JournalError::unsafePath(file);
        throw JournalError::io(file, -folder.error());
    }
    const int rc = files.unlinkat(folder->fd(), folder->name().c_str(), 0);
    if (rc < 0) throw JournalError::io(file, -rc);
    JournalFile(JournalFile::standardEnvironment(paths_.store.environment().fileSystem))
        .syncDirectory(file.parent_path());
}

}  // namespace velto::core
