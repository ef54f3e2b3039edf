#include "VeltoCore/Journal/Plan/PlanPrecondition.hpp"

#include <gtest/gtest.h>

#include "VeltoCore/Journal/Plan/PathFixup.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Journal/Plan/StepStatus.hpp"

namespace velto::core {
namespace {

using storage::RelativePath;

const base::Uuid kId = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");

TEST(PlanPrecondition, JsonForm) {
    PlanPrecondition onlyPath{std::nullopt, StoredPath::library(RelativePath("a"))};
    EXPECT_EQ(PlanJson::encode(onlyPath), R"({"path":{"base":{"library":{}},"relative":"a"}})");
    EXPECT_EQ(
        PlanJson::decode<PlanPrecondition>(
            R"({"path":{"base":{"library":{}},"relative":"a"},"uuid":null,"identity":null,"sha256":null,"x":0})"),
        onlyPath);

    PlanPrecondition full{kId, StoredPath::library(), StepIdentity{kId}, "abc"};
    EXPECT_EQ(PlanJson::encode(full),
              R"({"identity":{"marker":"11111111-2222-4333-8444-555555555555"},)"
              R"("path":{"base":{"library":{}},"relative":""},"sha256":"abc",)"
              R"("uuid":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(PlanJson::decode<PlanPrecondition>(PlanJson::encode(full)), full);
    EXPECT_NE(std::hash<PlanPrecondition>{}(full), std::hash<PlanPrecondition>{}(onlyPath));

    EXPECT_THROW(
        PlanJson::decode<PlanPrecondition>(R"({"uuid":"11111111-2222-4333-8444-555555555555"})"),
        DecodingError);
    EXPECT_THROW(PlanJson::decode<PlanPrecondition>(
                     R"({"path":{"base":{"library":{}},"relative":""},"sha256":1})"),
                 DecodingError);
}

TEST(PathFixup, KeepsLocationsExactly) {
    PathFixup fixup{kId, "/库/旧 名", "/库/新#名"};
    std::string json = PlanJson::encode(fixup);
    EXPECT_EQ(json, R"({"newPath":"file:\/\/\/%E5%BA%93\/%E6%96%B0%23%E5%90%8D",)"
                    R"("oldPath":"file:\/\/\/%E5%BA%93\/%E6%97%A7%20%E5%90%8D",)"
                    R"("uuid":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(PlanJson::decode<PathFixup>(json), fixup);
    // Read and written again byte for byte, with and without a trailing "/".
    for (const char* text : {
             R"({"newPath":"file:\/\/\/b\/","oldPath":"file:\/\/\/a",)"
             R"("uuid":"11111111-2222-4333-8444-555555555555"})",
             R"({"newPath":"file:\/\/\/b","oldPath":"file:\/\/\/a\/",)"
             R"("uuid":"11111111-2222-4333-8444-555555555555"})",
         }) {
        EXPECT_EQ(PlanJson::encode(PlanJson::decode<PathFixup>(text)), text);
    }
    const char* bad[] = {
        R"({"oldPath":"file:///a","newPath":"file:///b"})",
        R"({"uuid":"11111111-2222-4333-8444-555555555555","newPath":"file:///b"})",
        R"({"uuid":"11111111-2222-4333-8444-555555555555","oldPath":"/a","newPath":"file:///b"})",
        R"({"uuid":"11111111-2222-4333-8444-555555555555","oldPath":"file:///a","newPath":"http://x/b"})",
    };
    for (const char* text : bad)
        EXPECT_THROW(PlanJson::decode<PathFixup>(text), DecodingError) << text;
}

TEST(StepStatus, TextsAreExact) {
    const char* steps[] = {"pending", "running", "done", "failed"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(stepStatusFromRawValue(steps[i]), static_cast<StepStatus>(i));
        EXPECT_EQ(rawValue(static_cast<StepStatus>(i)), steps[i]);
    }
    for (const char* bad : {"Done", "DONE", "skipped", ""}) {
        EXPECT_FALSE(stepStatusFromRawValue(bad));
        base::JsonNode node(bad);
        EXPECT_THROW(decodeStepStatus(PlanJsonValue(node)), DecodingError);
    }
    EXPECT_EQ(endStatusFromRawValue("completed"), EndStatus::completed);
    EXPECT_EQ(endStatusFromRawValue("kept"), EndStatus::kept);
    EXPECT_FALSE(endStatusFromRawValue("Kept"));
    EXPECT_EQ(rawValue(EndStatus::kept), "kept");
}

TEST(ChangeResolution, JsonForm) {
    using namespace std::chrono;
    PlanTime at{sys_days{2025y / 3 / 1} + 8h + 500ms};
    // Rollback is retired: written as keep, read back as keep.
    ChangeResolution rollback{ChangeAttentionAction::rollback, "用户撤回", false, at};
    std::string json = PlanJson::encode(rollback);
    EXPECT_EQ(
        json,
        R"({"action":"keep","at":"2025-03-01T08:00:00Z","automatic":false,"reason":"用户撤回"})");
    ChangeResolution back = PlanJson::decode<ChangeResolution>(json);
    EXPECT_EQ(back.action, ChangeAttentionAction::keep);
    EXPECT_EQ(back.at, PlanTime{sys_days{2025y / 3 / 1} + 8h});
    ChangeResolution kept{ChangeAttentionAction::keep, "用户撤回", false, at};
    EXPECT_EQ(PlanJson::encode(kept), json);

    ChangeResolution stored = PlanJson::decode<ChangeResolution>(
        R"({"action":"rollback","at":"2025-03-01T08:00:00Z","automatic":true,"reason":""})");
    EXPECT_EQ(stored.action, ChangeAttentionAction::rollback);
    EXPECT_TRUE(stored.automatic);

    ChangeResolution later = back;
    later.at += seconds(1);
    EXPECT_NE(later, back);

    const char* bad[] = {
        R"({"action":"keep","at":"2025-03-01T08:00:00Z","reason":""})",
        R"({"action":"Keep","at":"2025-03-01T08:00:00Z","automatic":true,"reason":""})",
        R"({"action":"keep","at":"2025-03-01T08:00:00.5Z","automatic":true,"reason":""})",
        R"({"action":"keep","at":"2025-03-01T08:00:00+08:00","automatic":true,"reason":""})",
        R"({"action":"keep","at":"2025-03-01","automatic":true,"reason":""})",
        R"({"action":"keep","at":0,"automatic":true,"reason":""})",
        R"({"action":"keep","at":"2025-03-01T08:00:00Z","automatic":"false","reason":""})",
    };
    for (const char* text : bad)
        EXPECT_THROW(PlanJson::decode<ChangeResolution>(text), DecodingError) << text;
}

}  // namespace
}  // namespace velto::core
