#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeStep::Status;

namespace {

// How many pieces `path` lies below the first of `folders` that holds it; none when none
// does. A record written where "/var" and "/tmp" lead into "/private" may spell its paths
// either way.
std::optional<std::size_t> depthBelow(const fs::path& path, const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        if (auto relative =
                storage::PathAlias::relative(path, folder, storage::PathAliasTable::macOS()))
            return relative->components().size();
    }
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> ChangeJournal::trashStagingDirectories(Held&, const base::Uuid& id) {
    const std::string name = id.uuidString();
    return {paths_.root.url() / ".velto" / "trash-staging" / name,
            location().parent_path() / "trash-staging" / name};
}

void ChangeJournal::finishStagedTrash(Held& held, ChangeRecord& record, StepRunner& runner) {
    const std::vector<fs::path> staging = trashStagingDirectories(held, record.id);
    for (std::size_t at = 0; at < record.steps.size(); ++at) {
        if (record.steps[at].args.op != Kind::trash) continue;
        JournalOperation op = effectiveOperation(record.steps[at]);
        // The planner stages an item as <staging folder>/<n>/<name>; anything else is not
        // this record's staged item.
        if (depthBelow(RecordPath::location(op.path), staging) != 2) continue;

        const std::int64_t index = record.steps[at].index;
        bool savePending = false;
        const StepRunner::Context context{record.id, index,
                                          StepRunner::Context::Execution::resuming};
        try {
            const StepRunner::State state = runner.inspect(op, context);
            if (state == StepRunner::State::blocked) continue;
            if (state == StepRunner::State::applied) {
                // Pending with nothing staged and nowhere recorded: the item never arrived.
                if (record.steps[at].status == Status::pending && !op.trashURL) continue;
            } else {
                ChangeStep& step = record.steps[at];
                step.status = Status::running;
                if (!step.startedAt) step.startedAt = now();
                savePending = true;
                save(held, record, Durability::barrier);
                savePending = false;
                runner.run(op, context, true, [&](const JournalOperation& trashed) {
                    // Where the item went is durable before anything else happens.
                    record.steps[at].result = trashed;
                    savePending = true;
                    save(held, record, Durability::barrier);
                    savePending = false;
                });
                testHooks_->fire(Point::mutation(index));
            }
        } catch (const JournalAbort&) {
            throw JournalAbort();
        } catch (const std::exception& error) {
            if (savePending) throw;
            record.failure = ErrorDescription::describe(error);
            continue;
        }

        ChangeStep& step = record.steps[at];
        step.result = op;
        step.status = Status::done;
        step.doneAt = now();
        save(held, record, Durability::barrier);
        testHooks_->fire(Point::done(index));
    }
}

void ChangeJournal::appendLocations(Held& held, ChangeRecord& record) {
    // Only describes: no tree hooks, and nothing is ever recycled through it.
    const StepRunner describing(scopedPaths(record), record.subjects, nullptr, recycle_);
    const std::vector<fs::path> staging = trashStagingDirectories(held, record.id);
    std::vector<std::string> lines;
    for (const ChangeStep& step : record.steps) {
        if (step.args.op != Kind::trash) continue;
        const JournalOperation& op = effectiveOperation(step);
        const fs::path item = RecordPath::location(op.path);
        if (!depthBelow(item, staging)) continue;
        const std::string name = item.filename().string();
        const std::string& path = item.native();

        const bool moved = op.trashURL || step.status == Status::done;
        if (moved) lines.push_back("「" + name + "」已移到废纸篓");
        bool occupied = false;
        try {
            paths_.checked(item, record.subjects);
            occupied = describing.trashSourceExists(item);
        } catch (const std::exception& error) {
            lines.push_back("请检查暂存位置 " + path + "（" + ErrorDescription::describe(error) +
                            "）");
            continue;
        }
        if (!occupied) {
            // Gone from the staging folder while running: it reached the trash.
            if (!moved && step.status == Status::running)
                lines.push_back("「" + name + "」已移到废纸篓");
        } else if (moved) {
            lines.push_back("同名条目留在 " + path);
        } else {
            lines.push_back("「" + name + "」留在 " + path);
        }
    }
    if (lines.empty()) return;

    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += "；";
        text += line;
    }
    if (record.resolution) record.resolution->reason += "；" + text;
    if (record.attention) {
        record.attention->message += "；" + text;
        // Its items may already be in the trash: a rollback can no longer bring them back.
        std::erase(record.attention->actions, ChangeAttentionAction::rollback);
        if (record.attention->actions.empty())
            record.attention->actions.push_back(ChangeAttentionAction::keep);
    }
}

}  // namespace velto::core
