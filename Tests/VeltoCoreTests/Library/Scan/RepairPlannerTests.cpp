#include "VeltoCore/Library/Scan/RepairPlanner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "RepairPlannerFixture.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;

class ScanRepairPlannerTest : public test::RepairPlannerFixture {
protected:
    std::shared_ptr<const LibraryMigration> legacy(const std::string& name) {
        const fs::path folder = library / name;
        writeFile(folder / ".bubble" / "meta.json", "{}");
        return std::make_shared<const LibraryMigration>(folder, storage());
    }
    // Every regular file below `folder`, by its path relative to it, with its bytes.
    static std::map<std::string, std::string> contents(const fs::path& folder) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                out[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
            }
        }
        return out;
    }
};

TEST_F(ScanRepairPlannerTest, EmptyMigrationBatchSendsNothing) {
    const ScanResolution resolution = resolve(ScanFinding{ScanFinding::Migrations{}});
    EXPECT_TRUE(std::holds_alternative<ScanResolution::Done>(resolution.value));
    EXPECT_TRUE(run.log.empty());
    EXPECT_EQ(historyCount(), 0u);
}

TEST_F(ScanRepairPlannerTest, MigrationRunsItsPlanAndAnswersTheNewIdentity) {
    auto migration = legacy("旧项目");
    auto [resolution, ids] = withPlanner([&](ScanRepairing& repairs) {
        return repairs.resolve(ScanFinding{ScanFinding::Migration{migration}});
    });
    const auto* migrated = std::get_if<ScanResolution::Migrated>(&resolution.value);
    ASSERT_NE(migrated, nullptr);
    EXPECT_EQ(readFile(library / "旧项目" / ".velto-id"), BubbleMarker::text(migrated->uuid));
    EXPECT_EQ(readFile(layout.meta(migrated->uuid)), "{}");
    ASSERT_EQ(run.executed.size(), 1u);
    EXPECT_EQ(ids, std::unordered_set<base::Uuid>{run.executed[0].id});

    // Migrated already: the marker's identity, and nothing recorded.
    const ScanResolution again = resolve(ScanFinding{ScanFinding::Migration{migration}});
    ASSERT_TRUE(std::holds_alternative<ScanResolution::Migrated>(again.value));
    EXPECT_EQ(std::get<ScanResolution::Migrated>(again.value).uuid, migrated->uuid);
    EXPECT_EQ(run.executed.size(), 1u);
    EXPECT_EQ(historyCount(), 1u);
}

TEST_F(ScanRepairPlannerTest, MigrationsRunInChunksBetweenOneBatch) {
    std::vector<std::shared_ptr<const LibraryMigration>> migrations;
    for (int i = 0; i < 600; ++i) {
        const fs::path folder = library / ("b" + std::to_string(1000 + i));
        fs::create_directories(folder);
        migrations.push_back(std::make_shared<const LibraryMigration>(folder, storage()));
    }
    // Already migrated: plans nothing, and is skipped.
    writeFile(library / "b1000" / ".velto-id", BubbleMarker::text(base::Uuid::random()));
    run.recordOnly = true;

    const ScanResolution resolution = resolve(ScanFinding{ScanFinding::Migrations{migrations}});
    EXPECT_TRUE(std::holds_alternative<ScanResolution::Done>(resolution.value));
    EXPECT_EQ(run.log, (std::vector<std::string>{"beginBatch", "execute", "execute", "execute",
                                                 "endBatch"}));
    ASSERT_EQ(run.executed.size(), 3u);
    const std::vector<std::size_t> sizes = {255, 256, 88};
    std::size_t index = 1;
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        const ChangePlan& plan = run.executed[chunk];
        EXPECT_EQ(plan.kind, ChangeKind::migrate);
        EXPECT_EQ(plan.title, "成批迁移旧 Bubble");
        EXPECT_EQ(plan.initiator, ChangeInitiator::system);
        EXPECT_EQ(plan.createdAt, now);
        EXPECT_EQ(plan.subjects.size(), sizes[chunk]);
        // In list order: each folder's marker is written by its own chunk.
        std::vector<std::string> markers;
        std::unordered_set<StoredPath> created;
        for (const PlanStep& step : plan.steps) {
            if (step.kind == PlanStep::Kind::marker) markers.push_back(step.path.relative.string());
            if (step.kind == PlanStep::Kind::mkdir) {
                EXPECT_TRUE(created.insert(step.path).second);
            }
        }
        ASSERT_EQ(markers.size(), sizes[chunk]);
        for (const std::string& marker : markers) {
            EXPECT_EQ(marker, "b" + std::to_string(1000 + index) + "/.velto-id");
            ++index;
        }
    }
    EXPECT_EQ(index, 600u);
}

TEST_F(ScanRepairPlannerTest, AFailedMigrationDropsItsChunkAndLeavesTheBatchOpen) {
    auto good = legacy("good");
    const fs::path broken = library / "broken";
    writeFile(broken / ".bubble", "not a folder");
    auto bad = std::make_shared<const LibraryMigration>(broken, storage());
    try {
        resolve(ScanFinding{ScanFinding::Migrations{{good, bad}}});
        FAIL() << "resolved";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::invalidPath);
    }
    EXPECT_EQ(run.log, std::vector<std::string>{"beginBatch"});
    EXPECT_FALSE(fs::exists(library / "good" / ".velto-id"));
    EXPECT_EQ(historyCount(), 0u);
}

TEST_F(ScanRepairPlannerTest, LibrarySettingsMoveOnlyWhenThereAreAny) {
    EXPECT_TRUE(std::holds_alternative<ScanResolution::Done>(
        resolve(ScanFinding{ScanFinding::LibrarySettingsNeedMigration{}}).value));
    EXPECT_TRUE(run.executed.empty());

    writeFile(library / ".library.json", R"({"order":["b","a"]})");
    // The library's storage folder holds its journal: it is there before any repair.
    fs::create_directories(layout.libraryStorage(journal->paths().root));
    EXPECT_TRUE(std::holds_alternative<ScanResolution::Done>(
        resolve(ScanFinding{ScanFinding::LibrarySettingsNeedMigration{}}).value));
    ASSERT_EQ(run.executed.size(), 1u);
    const ChangePlan& plan = run.executed[0];
    EXPECT_EQ(plan.kind, ChangeKind::migrate);
    EXPECT_EQ(plan.title, "迁移库排序");
    EXPECT_EQ(plan.initiator, ChangeInitiator::system);
    EXPECT_TRUE(plan.subjects.empty());
    EXPECT_EQ(readFile(layout.libraryFile(journal->paths().root)), R"({"order":["b","a"]})");
    EXPECT_FALSE(fs::exists(library / ".library.json"));
}

TEST_F(ScanRepairPlannerTest, AFailedRepairIsRecordedAsANoticeOnlyChange) {
    const base::Uuid uuid = base::Uuid::random();
    const auto error = std::make_exception_ptr(BubbleStoreError::invalidMarker(library / "x"));
    const ScanResolution resolution = resolve(ScanFinding{ScanFinding::RepairFailed{uuid, error}});
    EXPECT_TRUE(std::holds_alternative<ScanResolution::Done>(resolution.value));
    ASSERT_EQ(run.executed.size(), 1u);
    const ChangePlan& plan = run.executed[0];
    const std::string title = "自动修复未完成：这个 Bubble 的身份标记已损坏，请重新扫描";
    EXPECT_EQ(plan.title, title);
    EXPECT_EQ(plan.kind, ChangeKind::repair);
    EXPECT_EQ(plan.initiator, ChangeInitiator::system);
    EXPECT_EQ(plan.subjects, std::vector<base::Uuid>{uuid});
    EXPECT_TRUE(plan.steps.empty());
    ASSERT_TRUE(plan.noticeOnly);
    EXPECT_EQ(*plan.noticeOnly, (ChangeResolution{ChangeAttentionAction::keep, title, true, now}));
    EXPECT_EQ(historyCount(), 1u);
}

TEST_F(ScanRepairPlannerTest, ACopiedBubbleFolderGetsANewIdentityAndAClonedInternalFolder) {
    const base::Uuid uuid = bubble("Plan", R"({"color":"red"})");
    writeFile(layout.directory(uuid) / "skill.md", "instructions");
    writeFile(layout.history(uuid) / "A.jsonl", "{}\n");
    writeFile(layout.runs(uuid) / "run.json", "run");
    writeFile(layout.directory(uuid) / "engine-state" / "s", "state");
    fs::copy(library / "Plan", library / "🔴07 Plan copy", fs::copy_options::recursive);
    const auto original = contents(layout.directory(uuid));
    const std::string originalMarker = readFile(library / "Plan" / ".velto-id");

    auto [resolution, ids] = withPlanner([&](ScanRepairing& repairs) {
        return repairs.resolve(
            ScanFinding{ScanFinding::DuplicateIdentity{uuid, library / "🔴07 Plan copy"}});
    });
    const auto* reassigned = std::get_if<ScanResolution::Reassigned>(&resolution.value);
    ASSERT_NE(reassigned, nullptr);
    const base::Uuid fresh = reassigned->uuid;
    EXPECT_NE(fresh, uuid);

    const std::string marker = readFile(library / "🔴07 Plan copy" / ".velto-id");
    EXPECT_EQ(marker, fresh.lowercaseString() + "\n");
    EXPECT_EQ(marker.size(), 37u);
    EXPECT_EQ(readFile(library / "Plan" / ".velto-id"), originalMarker);
    EXPECT_EQ(contents(layout.directory(uuid)), original);

    auto copied = contents(layout.directory(fresh));
    const std::string origin = copied["origin.json"];
    copied.erase("origin.json");
    EXPECT_EQ(copied, (std::map<std::string, std::string>{{"meta.json", R"({"color":"red"})"},
                                                          {"skill.md", "instructions"},
                                                          {"history/A.jsonl", "{}\n"}}));
    BubbleOrigin expected;
    expected.folderURL = library / "🔴07 Plan copy";
    expected.name = "Plan copy";
    expected.lastSeen = now;
    EXPECT_EQ(origin, expected.prettyJson());

    ASSERT_EQ(run.executed.size(), 1u);
    const ChangePlan& plan = run.executed[0];
    EXPECT_EQ(plan.title, "重复 UUID：为复制的文件夹分配新身份并克隆内部层");
    EXPECT_EQ(plan.kind, ChangeKind::repair);
    EXPECT_EQ(plan.initiator, ChangeInitiator::system);
    EXPECT_EQ(plan.subjects.front(), fresh);
    EXPECT_EQ(ids, std::unordered_set<base::Uuid>{plan.id});
}

TEST_F(ScanRepairPlannerTest, ACopyOfTheHistoryBubbleLosesOnlyItsHistoryKeys) {
    const std::string meta =
        R"({"builtin":"history","builtinOrder":3,"role":"history","color":"blue"})";
    const base::Uuid uuid = bubble("历史", meta);
    fs::copy(library / "历史", library / "历史 copy", fs::copy_options::recursive);
    const ScanResolution resolution =
        resolve(ScanFinding{ScanFinding::DuplicateIdentity{uuid, library / "历史 copy"}});
    const auto* reassigned = std::get_if<ScanResolution::Reassigned>(&resolution.value);
    ASSERT_NE(reassigned, nullptr);
    EXPECT_EQ(readFile(layout.meta(uuid)), meta);
    const BubbleMeta copy = BubbleMeta::decode(readFile(layout.meta(reassigned->uuid)));
    EXPECT_FALSE(copy.isHistory());
    EXPECT_EQ(copy.extra.count("builtinOrder") + copy.extra.count("role"), 0u);
    EXPECT_EQ(copy.color, "blue");
}

TEST_F(ScanRepairPlannerTest, AReassignmentThatCannotBePlannedHidesTheCopy) {
    struct Case {
        const char* name;
        // Breaks the Bubble that keeps the identity.
        std::function<void(const base::Uuid&)> damage;
    };
    const std::vector<Case> cases = {
        {"no internal folder", [&](const base::Uuid& u) { fs::remove_all(layout.directory(u)); }},
        {"meta that does not decode",
         [&](const base::Uuid& u) { writeFile(layout.meta(u), "{\"hidden\":\"yes\"}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("Copy of ") + c.name;
        const base::Uuid uuid = bubble(std::string("Original ") + c.name);
        fs::create_directories(library / name);
        writeFile(library / name / ".velto-id", BubbleMarker::text(uuid));
        c.damage(uuid);
        const std::size_t before = historyCount();

        const ScanResolution resolution =
            resolve(ScanFinding{ScanFinding::DuplicateIdentity{uuid, library / name}});
        const auto* hidden = std::get_if<ScanResolution::Hidden>(&resolution.value);
        ASSERT_NE(hidden, nullptr);
        EXPECT_EQ(hidden->url, library / name);
        const std::string prefix = "「" + name + "」与另一个 Bubble 身份重复，暂未显示：";
        EXPECT_TRUE(hidden->reason.starts_with(prefix)) << hidden->reason;
        EXPECT_GT(hidden->reason.size(), prefix.size());
        EXPECT_EQ(readFile(library / name / ".velto-id"), BubbleMarker::text(uuid));
        EXPECT_EQ(historyCount(), before);
    }
}

TEST_F(ScanRepairPlannerTest, ASimulatedExitDuringAReassignmentPassesOn) {
    const base::Uuid uuid = bubble("Original");
    fs::copy(library / "Original", library / "Copy", fs::copy_options::recursive);
    run.failure = [](const ChangePlan&) { return std::make_exception_ptr(JournalAbort()); };
    EXPECT_THROW(resolve(ScanFinding{ScanFinding::DuplicateIdentity{uuid, library / "Copy"}}),
                 JournalAbort);
    EXPECT_EQ(readFile(library / "Copy" / ".velto-id"), BubbleMarker::text(uuid));
}

TEST_F(ScanRepairPlannerTest, TheScopeAnswersOnlyThePlansThatRan) {
    const base::Uuid a = base::Uuid::random();
    const base::Uuid b = base::Uuid::random();
    const auto error = std::make_exception_ptr(BubbleStoreError::invalidPath(library));
    int calls = 0;
    run.failure = [&](const ChangePlan&) -> std::exception_ptr {
        return ++calls == 2 ? std::make_exception_ptr(BubbleStoreError::io(library, nullptr))
                            : nullptr;
    };
    auto [failures, ids] = withPlanner([&](ScanRepairing& repairs) {
        int thrown = 0;
        for (const base::Uuid& uuid : {a, b, a}) {
            try {
                repairs.resolve(ScanFinding{ScanFinding::RepairFailed{uuid, error}});
            } catch (const BubbleStoreError&) {
                ++thrown;
            }
        }
        return thrown;
    });
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(run.executed.size(), 2u);
    EXPECT_EQ(ids, (std::unordered_set<base::Uuid>{run.executed[0].id, run.executed[1].id}));
    EXPECT_EQ(historyCount(), 2u);
}

TEST(ScanRepairOriginName, OBJNamesLoseTheirMarkNumbersAndOneSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"🔴03 Plan", "Plan"},
        {"🔴Notes", "Notes"},
        {"🔴12Report", "Report"},
        {"🔴07 会议纪要", "会议纪要"},
        {"🔴一二 计划", "计划"},
        {"🔴01  two spaces", " two spaces"},
        {"🔴12", ""},
        {"Plain 🔴01 name", "Plain 🔴01 name"},
        {"🔴\u20E301 keycap", "🔴\u20E301 keycap"},
    };
    for (const auto& [folder, name] : cases) {
        EXPECT_EQ(RepairPlanner::originName(folder), name) << folder;
    }
}

}  // namespace
}  // namespace velto::core
