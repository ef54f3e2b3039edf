#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Execution = StepRunner::Context::Execution;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;

namespace {

// The change is in the library, but its record could not be closed: running it again would
// do it twice.
ChangeInterruption unclosed(const ChangeRecord& record, const std::exception& error) {
    return ChangeInterruption("「" + record.title +
                              "」改动已完成，但收尾记录未能保存。请勿重复执行；" +
                              ErrorDescription::describe(error));
}

bool sendsToTrash(const ChangeRecord& record) {
    return std::ranges::any_of(record.steps, [](const ChangeStep& step) {
        return step.args.op == JournalOperation::Kind::trash;
    });
}

bool anyStepStarted(const ChangeRecord& record) {
    return std::ranges::any_of(record.steps, [](const ChangeStep& step) {
        return step.status != ChangeStep::Status::pending;
    });
}

}  // namespace

ChangeRecord ChangeJournal::executeRecord(Held& held, const base::Uuid& id, ChangeKind kind,
                                          StepRunner::Recycle recycling,
                                          const Validating& validating, const Prepare& prepare) {
    return gate_->withEntry("execute", [&]() -> ChangeRecord {
        recover(held);
        State& state = this->state(held);
        storage::FileSystem& files = *paths_.store.environment().fileSystem;

        ChangeRecord record;
        std::optional<StepRunner> runner;
        try {
            if (kind == ChangeKind::undo)
                throw JournalError::invalidRecord("an undo, which no longer runs");
            if (kind == ChangeKind::import) {
                // An import takes files in from outside: a second run would take them twice.
                const PlanFiles probes(paths_.store.environment().fileSystem);
                for (const char* folder : {"active", "attention", "history"}) {
                    const fs::path url = location() / folder / LegacyRecordCodec::fileName(id);
                    JournalPaths::noLinks(files, url);
                    if (probes.info(url)) throw LibrarySessionError::alreadySubmitted(id);
                }
            }

            settleAttentions(held);
            if (!records(held, "attention").empty()) throw JournalError::attention(id);

            record = prepare(held);
            if (JournalPaths::canonical(record.library.fileRoot) !=
                JournalPaths::canonical(paths_.root.url())) {
                throw JournalError::invalidRecord("a record of another library");
            }
            record.library.fileRoot = paths_.root.url().string();

            if (!state.lastSequence) {
                std::int64_t highest = 0;
                std::int64_t count = 0;
                for (const fs::path& url : records(held, "history")) {
                    const std::optional<ChangeRecord> archived = readHistory(held, url);
                    if (!archived) continue;
                    ++count;
                    if (archived->sequence) highest = std::max(highest, *archived->sequence);
                }
                state.lastSequence = highest;
                state.retainedCount = count;
            }
            record.sequence = ++*state.lastSequence;

            runner.emplace(this->runner(record, recycling));
            validate(held, record, *runner);

            if (!record.fixups.empty()) {
                // The index is only brought up to date here; a change does not wait on it.
                PathReferenceIndex& index = referenceMaintenance(held).references();
                try {
                    index.load();
                    if (index.built) index.synchronizeOrigins();
                } catch (const JournalAbort&) {
                    throw;
                } catch (const std::exception& error) {
                    index.record(error);
                }
            }

            externalize(held, record);
            save(held, record, Durability::full);
        } catch (const JournalAbort&) {
            abandonWriter(held);
            throw JournalAbort();
        }

        // From here on the record is on disk: whatever happens, the progress ends.
        try {
            ChangeRecord result = [&]() -> ChangeRecord {
                bool afterSteps = false;
                try {
                    ChangeProgress progress;
                    progress.recordID = record.id;
                    progress.kind = record.kind;
                    progress.title = record.title;
                    progress.stepIndex = record.cursor;
                    progress.stepCount = static_cast<std::int64_t>(record.steps.size());
                    progress.startedAt = record.createdAt;
                    progress.initiator = record.initiator;
                    held.deliverAfter(progress_->publish(std::move(progress)));
                    testHooks_->fire(Point::intent());

                    record.status = Status::running;
                    if (record.legacyAdoptionFile) {
                        save(held, record, Durability::full);
                        retireLegacy(held, record, *runner);
                    }
                    if (!projectedPreconditionsMatch(held, record, *runner))
                        throw JournalError::conflict(paths_.root.url());
                    forward(held, record, *runner, Execution::initial);

                    afterSteps = true;
                    if (!projectedPreconditionsMatch(held, record, *runner))
                        throw JournalError::conflict(paths_.root.url());
                    testHooks_->validate(record);
                    if (validating) validating(record);
                    afterSteps = false;

                    finish(held, record);
                    return record;
                } catch (const JournalAbort&) {
                    throw;
                } catch (const std::exception& error) {
                    const std::exception_ptr raised = std::current_exception();
                    if (record.status == Status::completed) {
                        state.prepared = false;
                        throw unclosed(record, error);
                    }
                    record.failure = ErrorDescription::describe(error);

                    // Every effect may be on disk although a last check failed: then the
                    // change is done, and parking it would ask about nothing. A trash step
                    // cannot be judged by its effects, so its change is always parked.
                    if (afterSteps && !sendsToTrash(record)) {
                        try {
                            if (effectsComplete(held, record, *runner)) {
                                record.resolution =
                                    ChangeRecord::Resolution{ChangeAttentionAction::continue_,
                                                             "改动已完成，收尾检查提示：" +
                                                                 ErrorDescription::describe(error),
                                                             true, now()};
                                finish(held, record);
                                return record;
                            }
                        } catch (const JournalAbort&) {
                            throw;
                        } catch (const std::exception& check) {
                            if (record.status == Status::completed) {
                                state.prepared = false;
                                throw unclosed(record, check);
                            }
                            record.failure = "收尾核对未完成：" + ErrorDescription::describe(check);
                        }
                    }

                    stop(held, record, error, !afterSteps);
                    const std::optional<ChangeRecord> settled = settle(held, record.id, recycling);
                    if (!settled) {
                        // Nothing was touched yet: the reason itself tells the caller all.
                        if (!anyStepStarted(record)) std::rethrow_exception(raised);
                        throw interruption(held, record);
                    }
                    if (settled->status == Status::completed) return *settled;
                    throw interruption(held, *settled);
                }
            }();
            held.deliverAfter(progress_->publish(std::nullopt));
            return result;
        } catch (const JournalAbort&) {
            // As if the process had died here: the record and the files stay as they are
            // for the next recovery.
            abortRunning(held);
        } catch (...) {
            held.deliverAfter(progress_->publish(std::nullopt));
            throw;
        }
    });
}

ChangeRecord ChangeJournal::executeJournalPlan(Held& held, JournalPlan& plan,
                                               StepRunner::Recycle recycling,
                                               const Validating& validating) {
    const base::Uuid id = plan.record().id;
    const ChangeKind kind = plan.record().kind;
    return executeRecord(held, id, kind, std::move(recycling), validating,
                         [this, &plan](Held& inner) -> ChangeRecord {
                             storePlanBodies(inner, plan);
                             return plan.record();
                         });
}

}  // namespace velto::core
