#include "VeltoCore/Library/Scan/RepairPlanner.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string lastComponent(const fs::path& url) {
    const std::string text = storage::PathAlias::standardized(url);
    return text.substr(text.rfind('/') + 1);
}

// The meta keys that make a Bubble the library's history Bubble; a copy must not claim them.
constexpr std::string_view kHistoryKeys[] = {"builtin", "builtinOrder", "role"};
// What a copied Bubble leaves with the folder that keeps the old identity: its agent runs,
// the agent engine's state and its origin record.
constexpr std::string_view kKeptWithOriginal[] = {"runs", "engine-state", "origin.json"};

}  // namespace

RepairPlanner::RepairPlanner(PlanContext context, BubbleStorage storage, PlanTime now,
                             CommandFunction command)
    : context_(std::move(context)),
      storage_(std::move(storage)),
      now_(now),
      command_(std::move(command)) {}

RepairPlanner::CommandFunction RepairPlanner::channel(
    ExecutionScope& scope, std::shared_ptr<std::unordered_set<base::Uuid>> executed) {
    return [&scope, executed = std::move(executed)](const Command& command) {
        std::visit(Overloaded{
                       [&](const Command::Execute& run) {
                           scope.execute(run.plan);
                           executed->insert(run.plan.id);
                       },
                       [&](const Command::BeginBatch&) { scope.beginBatch(); },
                       [&](const Command::EndBatch&) { scope.endBatch(); },
                   },
                   command.value);
    };
}

std::shared_ptr<storage::FileSystem> RepairPlanner::fileSystem() const {
    return storage_.files().staged().environment().fileSystem;
}

void RepairPlanner::execute(const ChangePlan& plan) {
    command_(Command{Command::Execute{plan}});
}

PlanBuilder RepairPlanner::builder(std::string_view title, const base::Uuid& uuid) const {
    return PlanBuilder(ChangeKind::repair, std::string(title), context_, fileSystem(), {uuid},
                       ChangeInitiator::system, base::Uuid::random(), now_);
}

ScanResolution RepairPlanner::resolve(const ScanFinding& finding) {
    return std::visit(
        Overloaded{
            [&](const ScanFinding::Migrations& found) -> ScanResolution {
                if (found.migrations.empty()) return {ScanResolution::Done{}};
                command_(Command{Command::BeginBatch{}});
                // A failure leaves the batch to the writer run that the error ends; the
                // chunks executed before it stay.
                migrate(found.migrations);
                command_(Command{Command::EndBatch{}});
                return {ScanResolution::Done{}};
            },
            [&](const ScanFinding::Migration& found) -> ScanResolution {
                if (!found.migration)
                    throw std::invalid_argument("a migration finding without a folder");
                LibraryMigration::Planned planned = found.migration->plan(context_.root);
                if (planned.plan) execute(*planned.plan);
                return {ScanResolution::Migrated{planned.uuid}};
            },
            [&](const ScanFinding::Damaged& found) -> ScanResolution {
                repair(found.uuid, found.folder, found.checkSessionLogs);
                return {ScanResolution::Done{}};
            },
            [&](const ScanFinding::DuplicateIdentity& found) -> ScanResolution {
                return duplicateIdentity(found.uuid, found.folder);
            },
            [&](const ScanFinding::RepairFailed& found) -> ScanResolution {
                repairFailed(found.uuid, found.error);
                return {ScanResolution::Done{}};
            },
            [&](const ScanFinding::LibrarySettingsNeedMigration&) -> ScanResolution {
                migrateLibrarySettings();
                return {ScanResolution::Done{}};
            },
        },
        finding.value);
}

void RepairPlanner::repairFailed(const base::Uuid& uuid, const std::exception_ptr& error) {
    const std::string title = std::string(kRepairFailedTitle) + ErrorDescription::describe(error);
    ChangePlan plan = builder(title, uuid).plan();
    plan.noticeOnly = ChangeResolution{
        .action = ChangeAttentionAction::keep, .reason = title, .automatic = true, .at = now_};
    execute(plan);
}

void RepairPlanner::migrateLibrarySettings() {
    PlanBuilder settings(ChangeKind::migrate, std::string(kLibrarySettingsTitle), context_,
                         fileSystem(), {}, ChangeInitiator::system, base::Uuid::random(), now_);
    settings.migrateLibrarySettings(storage_);
    if (!settings.isEmpty()) execute(settings.plan());
}

void RepairPlanner::migrate(
    const std::vector<std::shared_ptr<const LibraryMigration>>& migrations) {
    for (std::size_t start = 0; start < migrations.size(); start += kMigrationChunk) {
        const std::size_t end = std::min(migrations.size(), start + kMigrationChunk);
        ChangePlan batch(base::Uuid::random(), ChangeKind::migrate,
                         std::string(kBatchMigrationTitle), ChangeInitiator::system, now_);
        std::unordered_set<StoredPath> createdDirectories;
        for (std::size_t at = start; at < end; ++at) {
            if (!migrations[at])
                throw std::invalid_argument("a migration finding without a folder");
            const LibraryMigration::Planned planned = migrations[at]->plan(context_.root);
            if (!planned.plan) continue;
            const ChangePlan& sub = *planned.plan;

            std::vector<std::int64_t> scopeIndex;
            scopeIndex.reserve(sub.scopes.size());
            for (const fs::path& scope : sub.scopes) {
                auto found = std::find(batch.scopes.begin(), batch.scopes.end(), scope);
                if (found == batch.scopes.end()) {
                    batch.scopes.push_back(scope);
                    found = batch.scopes.end() - 1;
                }
                scopeIndex.push_back(found - batch.scopes.begin());
            }
            // A stored path relative to one of the sub-plan's scopes names the same folder in
            // the batch; the other bases do not depend on the plan.
            auto rebase = [&](StoredPath& path) {
                if (auto* scope = std::get_if<StoredPath::Scope>(&path.base)) {
                    // Refuses an index the sub-plan does not declare.
                    sub.scopeFolder(scope->index, fs::path());
                    scope->index = scopeIndex[static_cast<std::size_t>(scope->index)];
                }
            };
            for (PlanStep step : sub.steps) {
                rebase(step.path);
                if (step.to) rebase(*step.to);
                if (step.content && step.content->file) rebase(step.content->file->path);
                if (step.previous && step.previous->file) rebase(step.previous->file->path);
                if (step.kind == PlanStep::Kind::mkdir &&
                    !createdDirectories.insert(step.path).second) {
                    continue;
                }
                batch.steps.push_back(std::move(step));
            }
            batch.subjects.insert(batch.subjects.end(), sub.subjects.begin(), sub.subjects.end());
        }
        if (!batch.steps.empty()) execute(batch);
    }
}

ScanResolution RepairPlanner::duplicateIdentity(const base::Uuid& uuid, const fs::path& folder) {
    try {
        return {ScanResolution::Reassigned{reassign(uuid, folder)}};
    } catch (const JournalAbort&) {
        throw;
    } catch (...) {
        // Two folders with one identity must not both reach the tree: the copy stays out,
        // with its marker, until a later scan can give it its own.
        const std::string reason = "「" + lastComponent(folder) +
                                   "」与另一个 Bubble 身份重复，暂未显示：" +
                                   ErrorDescription::describe(std::current_exception());
        return {ScanResolution::Hidden{folder, reason}};
    }
}

base::Uuid RepairPlanner::reassign(const base::Uuid& uuid, const fs::path& folder) {
    const base::Uuid fresh = base::Uuid::random();
    PlanBuilder plan = builder(kReassignTitle, fresh);
    const StoreLayout& layout = context_.layout;
    const fs::path target = layout.directory(fresh);
    plan.directory(target);

    const fs::path source = storage_.checked(layout.directory(uuid));
    for (const std::string& name : plan.files().childNames(source)) {
        if (std::find(std::begin(kKeptWithOriginal), std::end(kKeptWithOriginal), name) !=
            std::end(kKeptWithOriginal)) {
            continue;
        }
        plan.copy(source / name, target / name);
    }

    const fs::path meta = target / "meta.json";
    if (std::optional<std::vector<std::uint8_t>> bytes = plan.data(meta)) {
        BubbleMeta record = BubbleMeta::decode(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (record.isHistory()) {
            for (std::string_view key : kHistoryKeys)
                record.extra.erase(std::string(key));
            plan.write(meta, bytesOf(record.encoded()));
        }
    }
    plan.write(target / "origin.json", bytesOf(originRecord(folder)));
    plan.write(folder / BubbleMarker::fileName, bytesOf(BubbleMarker::text(fresh)));
    execute(plan.plan());
    return fresh;
}

std::string RepairPlanner::originRecord(const fs::path& folder) const {
    BubbleOrigin origin;
    origin.folderURL = folder;
    origin.name = originName(lastComponent(folder));
    origin.lastSeen = now_;
    return origin.prettyJson();
}

}  // namespace velto::core
