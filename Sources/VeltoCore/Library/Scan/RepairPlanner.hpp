#pragma once

// The repair hook of the plan-journal stack's scans. Every finding becomes change plans
// (kind repair or migrate, started by the system) that run at once as journaled changes of
// the writer, and the scanner gets back the resolution it accepts for that finding:
// `migrated` for a migration, `reassigned` or `hidden` for a duplicate identity, `done` for
// every other finding.
//
// A planner lives for one `withScope` call and acts on the library only through its command
// channel, which is valid only while that call runs. Everything is synchronous, one finding
// at a time, inside the caller's writer section; the planner takes no lock and keeps nothing
// on disk of its own.
//
// A damaged internal file is never simply overwritten: the change that writes its
// replacement first copies the damaged bytes to "repair/<day>/<CHANGE ID>/<name>" inside
// the Bubble's internal folder, and the replacement names the damaged bytes' digest as what
// it replaces, so the writer refuses it when the file changed since it was read.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Writer/ExecutionScope.hpp"
#include "VeltoCore/Library/ScanRepairing.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

struct LibraryMigration;

class RepairPlanner final : public ScanRepairing {
public:
    // How the planner acts on the library.
    struct Command {
        // Run this plan as one journaled change.
        struct Execute {
            ChangePlan plan;
        };
        // The writer holds back its pruning until the batch ends.
        struct BeginBatch {};
        // The writer leaves batch mode and prunes its journal once.
        struct EndBatch {};

        std::variant<Execute, BeginBatch, EndBatch> value;
    };
    // May throw: the writer's errors reach the planner's caller.
    using CommandFunction = std::function<void(const Command&)>;

    // Legacy Bubbles migrated together in one change.
    static constexpr std::size_t kMigrationChunk = 256;

    // Titles of the changes the planner records.
    static constexpr std::string_view kRepairFailedTitle = "自动修复未完成：";
    static constexpr std::string_view kLibrarySettingsTitle = "迁移库排序";
    static constexpr std::string_view kBatchMigrationTitle = "成批迁移旧 Bubble";
    static constexpr std::string_view kReassignTitle =
        "重复 UUID：为复制的文件夹分配新身份并克隆内部层";
    static constexpr std::string_view kMissingInternalTitle =
        "标记对应的内部目录丢失：按原 UUID 重建空执行区";
    static constexpr std::string_view kDamagedMetaTitle =
        "meta.json 损坏：保留有效字段，重建其余设置";
    static constexpr std::string_view kDamagedOriginTitle =
        "origin.json 损坏：按当前文件夹重建来源";

    RepairPlanner(PlanContext context, BubbleStorage storage, PlanTime now,
                  CommandFunction command);

    const PlanContext& context() const { return context_; }
    const BubbleStorage& storage() const { return storage_; }
    PlanTime now() const { return now_; }

    // Runs `body` with a planner over `scope` and answers its result together with the ids
    // of the plans that ran to their end meanwhile. The planner must not outlive the body.
    template <class Body>
    static auto withScope(ExecutionScope& scope, PlanContext context, BubbleStorage storage,
                          PlanTime now, Body&& body) {
        using Result = std::invoke_result_t<Body&, ScanRepairing&>;
        auto executed = std::make_shared<std::unordered_set<base::Uuid>>();
        RepairPlanner planner(std::move(context), std::move(storage), now,
                              channel(scope, executed));
        ScanRepairing& repairs = planner;
        if constexpr (std::is_void_v<Result>) {
            body(repairs);
            return std::pair<std::monostate, std::unordered_set<base::Uuid>>{std::monostate{},
                                                                             std::move(*executed)};
        } else {
            Result result = body(repairs);
            return std::pair<Result, std::unordered_set<base::Uuid>>{std::move(result),
                                                                     std::move(*executed)};
        }
    }

    ScanResolution resolve(const ScanFinding& finding) override;

    // A repair plan about `uuid`, with `title`, a fresh id, started by the system at `now`,
    // with nothing planned yet.
    PlanBuilder builder(std::string_view title, const base::Uuid& uuid) const;

    // Checks the Bubble's internal data in a fixed order and mends what is damaged, each
    // mend one change, run before the next check: a missing internal folder rebuilt empty,
    // a `meta.json` that does not decode replaced by its still valid fields, an
    // `origin.json` that does not decode rebuilt from `folder`, and, with
    // `checkSessionLogs`, every event log in "history" rewritten without the lines that do
    // not decode. A missing file is no damage. The first error ends the repair.
    void repair(const base::Uuid& uuid, const std::filesystem::path& folder, bool checkSessionLogs);
    // One change that keeps `bytes`, the damaged content of `file`, aside and writes
    // `replacement` in its place with the file's permission bits.
    void replace(const std::filesystem::path& file, const std::string& bytes,
                 const std::string& replacement, const base::Uuid& uuid, std::string_view title);
    // The record made of the fields of a damaged `meta.json` that are valid on their own;
    // the empty record for bytes that are no JSON object.
    static BubbleMeta validFields(std::string_view bytes);

    // Where the damaged bytes of `file` are kept by the change `change` made at `now`,
    // inside the internal folder of `uuid`.
    std::filesystem::path keptAside(const std::filesystem::path& file, const base::Uuid& uuid,
                                    const base::Uuid& change) const;
    // The name an origin record gives the folder named `folderName`: an OBJ folder's name
    // loses its mark, the numbers after it and one white space.
    static std::string originName(std::string_view folderName);

private:
    static CommandFunction channel(ExecutionScope& scope,
                                   std::shared_ptr<std::unordered_set<base::Uuid>> executed);

    void execute(const ChangePlan& plan);
    void migrate(const std::vector<std::shared_ptr<const LibraryMigration>>& migrations);
    base::Uuid reassign(const base::Uuid& uuid, const std::filesystem::path& folder);
    ScanResolution duplicateIdentity(const base::Uuid& uuid, const std::filesystem::path& folder);
    void repairFailed(const base::Uuid& uuid, const std::exception_ptr& error);
    void migrateLibrarySettings();

    // A fresh origin record for `folder`, last seen at `now`.
    std::string originRecord(const std::filesystem::path& folder) const;
    // The event log `file` of `uuid` rewritten without its lines that do not decode.
    void repairLog(const base::Uuid& uuid, const std::filesystem::path& file);
    // Whether the library's built-in identity record names `uuid` as its history Bubble.
    bool isHistoryBubble(const base::Uuid& uuid) const;

    std::shared_ptr<storage::FileSystem> fileSystem() const;

    PlanContext context_;
    BubbleStorage storage_;
    PlanTime now_;
    CommandFunction command_;
};

}  // namespace velto::core
