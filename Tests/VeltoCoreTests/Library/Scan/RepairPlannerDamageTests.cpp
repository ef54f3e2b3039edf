#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RepairPlannerFixture.hpp"
#include "VeltoCore/Library/Scan/RepairPlanner.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;

class DamageRepairTest : public test::RepairPlannerFixture {
protected:
    void damaged(const base::Uuid& uuid, const std::string& name, bool checkSessionLogs = true) {
        const ScanResolution resolution =
            resolve(ScanFinding{ScanFinding::Damaged{uuid, library / name, checkSessionLogs}});
        EXPECT_TRUE(std::holds_alternative<ScanResolution::Done>(resolution.value));
    }
    // The copy of `file`'s damaged bytes kept by the change `plan`.
    fs::path kept(const base::Uuid& uuid, const ChangePlan& plan, const std::string& name) const {
        return layout.directory(uuid) / "repair" / day() / plan.id.uuidString() / name;
    }
    static unsigned permissions(const fs::path& file) {
        struct stat info {};
        EXPECT_EQ(::lstat(file.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
    static std::string entry(const std::string& text) {
        return R"({"event":{"notice":{"_0":")" + text + R"("}},"time":"2026-12-18T01:02:03Z"})";
    }
};

TEST_F(DamageRepairTest, AnIntactBubbleRecordsNothing) {
    const base::Uuid uuid = bubble("Plan", R"({"color":"red"})");
    writeFile(layout.history(uuid) / "A.jsonl", entry("a") + "\n\n" + entry("b"));
    damaged(uuid, "Plan");
    EXPECT_TRUE(run.executed.empty());
    EXPECT_EQ(readFile(layout.history(uuid) / "A.jsonl"), entry("a") + "\n\n" + entry("b"));
}

TEST_F(DamageRepairTest, AMissingInternalFolderIsRebuiltEmptyUnderTheSameIdentity) {
    const base::Uuid uuid = base::Uuid::random();
    writeFile(library / "🔴03 Plan" / ".velto-id", BubbleMarker::text(uuid));
    damaged(uuid, "🔴03 Plan");
    ASSERT_EQ(titles(), std::vector<std::string>{"标记对应的内部目录丢失：按原 UUID 重建空执行区"});
    EXPECT_EQ(run.executed[0].kind, ChangeKind::repair);
    EXPECT_EQ(run.executed[0].subjects, std::vector<base::Uuid>{uuid});
    EXPECT_EQ(readFile(layout.meta(uuid)), BubbleMeta::empty().encoded());
    BubbleOrigin origin;
    origin.folderURL = library / "🔴03 Plan";
    origin.name = "Plan";
    origin.lastSeen = now;
    EXPECT_EQ(readFile(layout.origin(uuid)), origin.prettyJson());
    EXPECT_EQ(historyCount(), 1u);
}

TEST_F(DamageRepairTest, ADamagedMetaIsReplacedAndItsBytesKeptAside) {
    const std::string bad = "not json at all {";
    const base::Uuid uuid = bubble("Plan", bad);
    ASSERT_EQ(::chmod(layout.meta(uuid).c_str(), 0640), 0);
    damaged(uuid, "Plan");
    ASSERT_EQ(titles(), std::vector<std::string>{"meta.json 损坏：保留有效字段，重建其余设置"});
    const ChangePlan& plan = run.executed[0];
    EXPECT_EQ(readFile(layout.meta(uuid)), BubbleMeta::empty().encoded());
    EXPECT_EQ(permissions(layout.meta(uuid)), 0640u);
    const fs::path copy = kept(uuid, plan, "meta.json");
    EXPECT_EQ(readFile(copy), bad);
    EXPECT_EQ(permissions(copy), 0640u);
    // The replacement names the bytes it replaces.
    const PlanStep& last = plan.steps.back();
    EXPECT_EQ(last.kind, PlanStep::Kind::write);
    ASSERT_TRUE(last.previous);
    EXPECT_EQ(last.previous->sha256, storage::ContentHash::sha256(bad));
    EXPECT_FALSE(last.previous->bytes);
    EXPECT_EQ(last.permissions, 0640);
}

TEST_F(DamageRepairTest, AMetaRecordKeepsEveryFieldThatIsValidOnItsOwn) {
    struct Case {
        const char* bytes;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"({"icon":7,"color":"red","custom":{"x":[1,2]}})",
         R"({"color":"red","custom":{"x":[1,2]}})"},
        {R"({"hidden":"yes","order":["b","a"],"input":{"why":"no what"}})",
         R"({"order":["b","a"]})"},
        {R"(["not","an","object"])", "{}"},
        {"\x01\x02", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(RepairPlanner::validFields(c.bytes), BubbleMeta::decode(c.expected));
    }
}

TEST_F(DamageRepairTest, OnlyTheLibrarysHistoryBubbleGetsItsMarkBack) {
    const std::string bad = R"({"builtin":"history","icon":1})";
    const base::Uuid history = bubble("历史", bad);
    const base::Uuid other = bubble("Other", bad);
    writeFile(layout.libraryStorage(journal->paths().root) / "builtin-identity.json",
              R"({"history":")" + history.uuidString() + R"("})");
    damaged(history, "历史");
    damaged(other, "Other");
    EXPECT_TRUE(BubbleMeta::decode(readFile(layout.meta(history))).isHistory());
    // The other Bubble's own "builtin" is valid on its own, and stays as it was.
    EXPECT_EQ(BubbleMeta::decode(readFile(layout.meta(other))),
              BubbleMeta::decode(R"({"builtin":"history"})"));

    const std::string plain = "{broken";
    const base::Uuid third = bubble("Third", plain);
    damaged(third, "Third");
    EXPECT_EQ(readFile(layout.meta(third)), BubbleMeta::empty().encoded());
}

TEST_F(DamageRepairTest, ADamagedOriginIsRebuiltFromTheCurrentFolder) {
    const base::Uuid uuid = bubble("🔴12 Report");
    const std::string bad = R"({"folderURL":"file:///old/","name":"x"})";
    writeFile(layout.origin(uuid), bad);
    damaged(uuid, "🔴12 Report");
    ASSERT_EQ(titles(), std::vector<std::string>{"origin.json 损坏：按当前文件夹重建来源"});
    const BubbleOrigin origin = BubbleOrigin::decode(readFile(layout.origin(uuid)));
    EXPECT_EQ(origin.folderURL, library / "🔴12 Report");
    EXPECT_EQ(origin.name, "Report");
    EXPECT_EQ(origin.lastSeen, now);
    EXPECT_FALSE(origin.orphanedAt);
    EXPECT_FALSE(origin.isOBJContainer);
    EXPECT_EQ(readFile(kept(uuid, run.executed[0], "origin.json")), bad);
    EXPECT_EQ(run.executed[0].steps.back().kind, PlanStep::Kind::origin);
}

TEST_F(DamageRepairTest, BadLogLinesAreDroppedAndTheGoodOnesKeptInOrder) {
    const base::Uuid uuid = bubble("Talk");
    std::string log;
    std::string good;
    for (int i = 0; i < 10; ++i) {
        const bool bad = i == 2 || i == 5 || i == 9;
        const std::string line =
            bad ? (i == 9 ? entry("torn").substr(0, 20) : R"({"event":{},"time":"yesterday"})")
                : entry(std::to_string(i));
        log += line + (i == 9 ? "" : "\n");
        if (!bad) good += line + "\n";
    }
    const fs::path file = layout.history(uuid) / "C0FFEE.jsonl";
    writeFile(file, log);
    damaged(uuid, "Talk");
    ASSERT_EQ(titles(), std::vector<std::string>{"会话记录损坏：跳过 3 条坏行（C0FFEE.jsonl）"});
    EXPECT_EQ(readFile(file), good);
    EXPECT_EQ(readFile(kept(uuid, run.executed[0], "C0FFEE.jsonl")), log);
}

TEST_F(DamageRepairTest, OnlyPlainEventLogsAreLookedAt) {
    const base::Uuid uuid = bubble("Talk");
    const fs::path history = layout.history(uuid);
    for (const char* name : {"A.JSONL", "A.json", "A.jsonl.bak", "notes.txt"}) {
        writeFile(history / name, "garbage\n");
    }
    damaged(uuid, "Talk");
    EXPECT_TRUE(run.executed.empty());

    // Not asked: the logs are not looked at, whatever they hold.
    writeFile(history / "B.jsonl", "garbage\n");
    damaged(uuid, "Talk", false);
    EXPECT_TRUE(run.executed.empty());
    EXPECT_EQ(readFile(history / "B.jsonl"), "garbage\n");

    fs::remove(history / "B.jsonl");
    fs::create_directories(history / "folder.jsonl");
    try {
        resolve(ScanFinding{ScanFinding::Damaged{uuid, library / "Talk", true}});
        FAIL() << "repaired";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::invalidPath);
        EXPECT_EQ(error.url(), history / "folder.jsonl");
    }
}

TEST_F(DamageRepairTest, EachRepairedFileIsAChangeOfItsOwn) {
    const base::Uuid uuid = bubble("Both", "[1,");
    writeFile(layout.origin(uuid), "nope");
    damaged(uuid, "Both");
    ASSERT_EQ(run.executed.size(), 2u);
    EXPECT_NE(run.executed[0].id, run.executed[1].id);
    EXPECT_EQ(readFile(kept(uuid, run.executed[0], "meta.json")), "[1,");
    EXPECT_EQ(readFile(kept(uuid, run.executed[1], "origin.json")), "nope");
    EXPECT_EQ(historyCount(), 2u);
}

TEST_F(DamageRepairTest, AFailureHalfWayKeepsTheMendsBeforeIt) {
    const base::Uuid uuid = bubble("Half", "{{");
    fs::remove(layout.origin(uuid));
    fs::create_directories(layout.origin(uuid));
    try {
        resolve(ScanFinding{ScanFinding::Damaged{uuid, library / "Half", true}});
        FAIL() << "repaired";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::invalidPath);
    }
    ASSERT_EQ(titles(), std::vector<std::string>{"meta.json 损坏：保留有效字段，重建其余设置"});
    EXPECT_EQ(readFile(layout.meta(uuid)), BubbleMeta::empty().encoded());
    EXPECT_EQ(historyCount(), 1u);
}

TEST_F(DamageRepairTest, AFileThatCannotBeKeptAsideIsNotReplaced) {
    const base::Uuid uuid = bubble("Kept", "{{");
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        const bool keptCopy =
            std::string_view(call.path).find("/repair/") != std::string_view::npos ||
            std::string_view(call.path) == "repair";
        return call.call == velto::test::FsCall::mkdirat && keptCopy ? -ENOSPC : 0;
    });
    EXPECT_ANY_THROW(resolve(ScanFinding{ScanFinding::Damaged{uuid, library / "Kept", true}}));
    disk->setHook({});
    EXPECT_EQ(readFile(layout.meta(uuid)), "{{");
    EXPECT_FALSE(fs::exists(layout.directory(uuid) / "repair" / day()));
}

TEST_F(DamageRepairTest, AFileChangedSinceItWasReadIsLeftAlone) {
    const base::Uuid uuid = bubble("Busy");
    const fs::path file = layout.history(uuid) / "L.jsonl";
    writeFile(file, entry("a") + "\nbad\n");
    // The conversation appends a line between the repair's read and its change.
    run.failure = [&](const ChangePlan&) -> std::exception_ptr {
        writeFile(file, entry("a") + "\nbad\n" + entry("b") + "\n");
        return nullptr;
    };
    try {
        resolve(ScanFinding{ScanFinding::Damaged{uuid, library / "Busy", true}});
    } catch (const std::exception&) {
    }
    EXPECT_EQ(readFile(file), entry("a") + "\nbad\n" + entry("b") + "\n");
}

}  // namespace
}  // namespace velto::core
