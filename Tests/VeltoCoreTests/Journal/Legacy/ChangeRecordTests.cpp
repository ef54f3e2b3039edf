#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"

#include <gtest/gtest.h>

#include "RecordFixture.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCoreTests/AIRuns/AIRunFixture.hpp"
#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;

const std::string kSmallRecordText =
    R"({"createdAt":"2026-01-02T00:00:03Z","cursor":1,"finishedAt":"2026-01-02T00:00:05Z",)"
    R"("fixups":[{"newPath":"file:\/\/\/lib\/%E7%AC%94%E8%AE%B0\/",)"
    R"("oldPath":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6\/",)"
    R"("uuid":"0A1B2C3D-0000-4000-8000-00000000BEEF"}],)"
    R"("id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","initiator":"user","kind":"rename",)"
    R"("library":{"fileRoot":"file:\/\/\/lib\/"},)"
    R"("preconditions":[{"filePath":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6",)"
    R"("identity":{"marker":"0A1B2C3D-0000-4000-8000-00000000BEEF"},)"
    R"("uuid":"0A1B2C3D-0000-4000-8000-00000000BEEF"}],"replanned":0,"schema":1,"sequence":7,)"
    R"("status":"completed","steps":[{"args":{"identity":{"marker":)"
    R"("0A1B2C3D-0000-4000-8000-00000000BEEF"},"op":"move",)"
    R"("path":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6","to":"file:\/\/\/lib\/%E7%AC%94%E8%AE%B0"},)"
    R"("doneAt":"2026-01-02T00:00:05Z","index":0,"op":"move",)"
    R"("startedAt":"2026-01-02T00:00:04Z","status":"done"}],)"
    R"("subjects":["0A1B2C3D-0000-4000-8000-00000000BEEF"],"title":"重命名「研究\/笔记」",)"
    R"("updatedAt":"2026-01-02T00:00:04Z"})";

// The record's JSON as a tree, for tests that take keys out or put values in.
base::JsonNode treeOf(const std::string& text) {
    return base::JsonReader::parse(text);
}
ChangeRecord recordFrom(const base::JsonNode& tree) {
    return ChangeRecord::decode(PlanJsonValue(tree));
}

TEST(ChangeRecord, EncodesToTheExactText) {
    EXPECT_EQ(PlanJson::encode(fixture::smallRecord()), kSmallRecordText);
}

TEST(ChangeRecord, RoundTripsWithoutTheFractionOfASecond) {
    ChangeRecord decoded = PlanJson::decode<ChangeRecord>(kSmallRecordText);
    ChangeRecord expected = fixture::smallRecord();
    EXPECT_NE(decoded, expected);
    expected.createdAt = fixture::at(2, 3);
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(PlanJson::encode(decoded), kSmallRecordText);
}

TEST(ChangeRecord, EveryOptionalFieldRoundTrips) {
    ChangeRecord record = fixture::smallRecord();
    record.createdAt = fixture::at(2, 3);
    record.libraryMove = LibraryMove{fixture::kBubble, "/old",    "/new",       "/pkg/a",
                                     "/pkg/b",         "/s.json", std::nullopt, "/loc.json"};
    record.migrationCheckpoint = false;
    record.rollbackCursor = -1;
    record.attention = ChangeAttention{record.id, "标题", "说明", {ChangeAttentionAction::keep}};
    record.resolution = ChangeRecord::Resolution{ChangeAttentionAction::continue_, "用户选择",
                                                 false, fixture::at(3, 0)};
    record.failure = "失败";
    record.accessRoots = std::vector<std::string>{"/elsewhere/", "/more"};
    record.legacyAdoptionFile = "/lib/.adopt";
    record.legacyAdoptionHash = std::string(64, 'e');
    record.relocations = std::vector<JournalRelocation>{
        {fixture::kBubble, "/lib/a/", "/lib/b/", {"/pkg/h/1.jsonl", "/pkg/h/1.jsonl"}},
        {fixture::kBubble, "/lib/c/", "/lib/d/", {}}};
    record.aiRun = airunfixture::result();
    // A record keeps its dates in whole seconds.
    record.aiRun->snapshot.createdAt = fixture::at(2, 1);
    const std::string text = PlanJson::encode(record);
    EXPECT_EQ(PlanJson::decode<ChangeRecord>(text), record);
    EXPECT_EQ(PlanJson::encode(PlanJson::decode<ChangeRecord>(text)), text);
    EXPECT_NE(text.find(R"("migrationCheckpoint":false)"), std::string::npos);
    EXPECT_NE(text.find(R"("relocations":[{"from":"file:\/\/\/lib\/a\/","sessionFiles":[)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("createdAt":"2026-01-02T00:00:01Z","directory":)"), std::string::npos);
}

TEST(ChangeRecord, ABareRecordHasExactlyTheFifteenRequiredKeys) {
    const std::string text = PlanJson::encode(fixture::bareRecord());
    EXPECT_EQ(text,
              R"({"createdAt":"2026-01-02T00:00:03Z","cursor":0,"fixups":[],)"
              R"("id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","initiator":"user","kind":"rename",)"
              R"("library":{"fileRoot":"file:\/\/\/lib\/"},"preconditions":[],"replanned":0,)"
              R"("schema":1,"status":"intent","steps":[],"subjects":[],"title":"重命名",)"
              R"("updatedAt":"2026-01-02T00:00:04Z"})");
    EXPECT_EQ(PlanJson::decode<ChangeRecord>(text), fixture::bareRecord());
    EXPECT_EQ(treeOf(text).ifObject()->size(), 15u);
}

TEST(ChangeRecord, EveryRequiredKeyIsRequired) {
    const char* required[] = {"schema",    "id",        "kind",    "title",    "initiator",
                              "createdAt", "updatedAt", "library", "subjects", "preconditions",
                              "steps",     "status",    "cursor",  "fixups",   "replanned"};
    for (const char* key : required) {
        base::JsonNode missing = treeOf(kSmallRecordText);
        ASSERT_TRUE(missing.ifObject()->erase(key)) << key;
        try {
            (void)recordFrom(missing);
            ADD_FAILURE() << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
            EXPECT_EQ(error.pathText(), key);
        }
        base::JsonNode null = treeOf(kSmallRecordText);
        (*null.ifObject()->find(key)) = base::JsonNode();
        try {
            (void)recordFrom(null);
            ADD_FAILURE() << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::valueNotFound) << key;
        }
    }
}

TEST(ChangeRecord, OptionalKeysReadNullAsAbsentAndUnknownKeysAreDropped) {
    base::JsonNode tree = treeOf(kSmallRecordText);
    for (const char* key :
         {"finishedAt", "sequence", "rollbackCursor", "attention", "failure", "accessRoots",
          "relocations", "aiRun", "libraryMove", "migrationCheckpoint", "legacyAdoptionFile",
          "legacyAdoptionHash", "resolution"}) {
        tree.ifObject()->set(key, base::JsonNode());
    }
    tree.ifObject()->set("futureField", base::JsonNode(std::string("x")));
    ChangeRecord record = recordFrom(tree);
    EXPECT_FALSE(record.finishedAt);
    EXPECT_FALSE(record.sequence);
    EXPECT_FALSE(record.migrationCheckpoint);
    const std::string text = PlanJson::encode(record);
    EXPECT_EQ(text.find("futureField"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(ChangeRecord, ValuesThatDoNotParseFailTheWholeRecord) {
    struct Case {
        const char* key;
        const char* json;
    };
    const Case cases[] = {
        {"status", R"("skipped")"},
        {"status", R"("Completed")"},
        {"kind", R"("Rename")"},
        {"initiator", R"("robot")"},
        {"id", R"("6F2B1C3D4E5F4A6B8C7D9E0F1A2B3C4D")"},
        {"createdAt", "788918403"},
        {"createdAt", R"("2026-01-02 00:00:03")"},
        {"updatedAt", R"("2026-01-02T00:00:04+08:00")"},
        {"cursor", R"("1")"},
        {"cursor", "1.5"},
        {"replanned", "true"},
        {"schema", "9223372036854775808"},
        {"subjects", R"(["x"])"},
        {"library", R"({"fileRoot":"/lib"})"},
        {"accessRoots", R"("file:///a")"},
        {"accessRoots", R"(["relative"])"},
        {"legacyAdoptionFile", R"("http://x/a")"},
        {"resolution",
         R"({"action":"undo","reason":"","automatic":true,"at":"2026-01-02T00:00:04Z"})"},
        {"resolution", R"({"action":"keep","reason":"","at":"2026-01-02T00:00:04Z"})"},
        {"attention", R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","title":"t","message":"m"})"},
        {"fixups", R"([{"uuid":"0A1B2C3D-0000-4000-8000-00000000BEEF","oldPath":"file:///a"}])"},
        {"relocations", R"([{"uuid":"0A1B2C3D-0000-4000-8000-00000000BEEF","from":"file:///a",)"
                        R"("to":"file:///b"}])"},
        {"preconditions", R"([{"identity":{}}])"},
        {"aiRun", R"({"snapshot":{},"changes":{},"after":{}})"},
        {"aiRun", R"({"snapshot":{},"changes":[],"after":[],"notices":[]})"},
        {"migrationCheckpoint", "1"},
    };
    for (const Case& c : cases) {
        base::JsonNode tree = treeOf(kSmallRecordText);
        tree.ifObject()->set(c.key, base::JsonReader::parse(c.json));
        EXPECT_THROW((void)recordFrom(tree), DecodingError) << c.key << " " << c.json;
    }
}

TEST(ChangeRecord, RetiredValuesAreReadAndNeverWritten) {
    base::JsonNode tree = treeOf(kSmallRecordText);
    tree.ifObject()->set("kind", base::JsonNode(std::string("undo")));
    tree.ifObject()->set("status", base::JsonNode(std::string("rolledBack")));
    tree.ifObject()->set(
        "resolution",
        base::JsonReader::parse(
            R"({"action":"rollback","reason":"r","automatic":true,"at":"2026-01-02T00:00:04Z"})"));
    ChangeRecord record = recordFrom(tree);
    EXPECT_EQ(record.kind, ChangeKind::undo);
    EXPECT_EQ(record.status, ChangeRecord::Status::rolledBack);
    EXPECT_EQ(record.resolution->action, ChangeAttentionAction::rollback);

    ChangeRecord back = PlanJson::decode<ChangeRecord>(PlanJson::encode(record));
    EXPECT_EQ(back.kind, ChangeKind::fileArea);
    EXPECT_EQ(back.status, ChangeRecord::Status::rolledBack);
    EXPECT_EQ(back.resolution->action, ChangeAttentionAction::keep);

    tree.ifObject()->set("status", base::JsonNode(std::string("undone")));
    EXPECT_EQ(recordFrom(tree).status, ChangeRecord::Status::undone);
}

TEST(ChangeRecord, StatusNames) {
    const char* names[] = {"intent",    "running", "completed", "rolledBack",
                           "attention", "undone",  "kept"};
    for (int i = 0; i < 7; ++i) {
        auto status = static_cast<ChangeRecord::Status>(i);
        EXPECT_EQ(ChangeRecord::rawValue(status), names[i]);
        EXPECT_EQ(ChangeRecord::statusFromRawValue(names[i]), status);
    }
    EXPECT_FALSE(ChangeRecord::statusFromRawValue("done"));
}

TEST(ChangeRecord, AStepThatContradictsItselfIsAnInvalidRecord) {
    base::JsonNode tree = treeOf(kSmallRecordText);
    auto& step = (*tree.ifObject()->find("steps")->ifArray())[0];
    step.ifObject()->set("op", base::JsonNode(std::string("write")));
    try {
        (void)recordFrom(tree);
        ADD_FAILURE();
    } catch (const JournalError& error) {
        EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord);
    }
}

}  // namespace
}  // namespace velto::core
