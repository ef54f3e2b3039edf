#include "VeltoCore/Journal/Plan/AdoptedState.hpp"

#include <gtest/gtest.h>

#include "VeltoCore/Journal/Plan/LegacyOrigin.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {
namespace {

using Phase = AdoptedState::Phase;

TEST(AdoptedState, PhaseTexts) {
    const char* texts[] = {"intent", "running", "stopped", "ended-completed", "ended-kept"};
    for (int i = 0; i < 5; ++i) {
        auto phase = static_cast<Phase>(i);
        EXPECT_EQ(AdoptedState::rawValue(phase), texts[i]);
        EXPECT_EQ(AdoptedState::phaseFromRawValue(texts[i]), phase);
    }
    for (const char* bad : {"completed", "kept", "Intent", "ended_kept", ""}) {
        EXPECT_FALSE(AdoptedState::phaseFromRawValue(bad)) << bad;
    }
}

TEST(AdoptedState, FreshStateAndSparseJson) {
    AdoptedState fresh = AdoptedState::fresh(2);
    EXPECT_EQ(
        PlanJson::encode(fresh),
        R"({"cursor":0,"phase":"intent","replanned":0,"steps":[{"status":"pending"},{"status":"pending"}]})");

    AdoptedState read = PlanJson::decode<AdoptedState>(
        R"({"phase":"ended-kept","cursor":3,"steps":[{"status":"done"},{"status":"failed","receipt":null}],)"
        R"("replanned":1,"failure":null,"finishedAt":null,"unknown":true})");
    EXPECT_EQ(read.phase, Phase::endedKept);
    EXPECT_EQ(read.cursor, 3);
    EXPECT_EQ(read.steps.size(), 2u);
    EXPECT_FALSE(read.failure || read.finishedAt || read.attention || read.resolution ||
                 read.blocked);
    EXPECT_EQ(
        PlanJson::encode(read),
        R"({"cursor":3,"phase":"ended-kept","replanned":1,"steps":[{"status":"done"},{"status":"failed"}]})");
}

TEST(AdoptedState, FullStateRoundTrips) {
    using namespace std::chrono;
    AdoptedState state = AdoptedState::fresh(1);
    state.phase = Phase::stopped;
    state.steps[0].status = StepStatus::done;
    state.steps[0].result = PlanStep{PlanStep::Kind::trash, StoredPath::library()};
    state.steps[0].receipt = "/root/.local/share/Trash/files/a";
    state.attention =
        ChangeAttention{base::Uuid::random(), "t", "m", {ChangeAttentionAction::keep}};
    state.resolution = ChangeResolution{ChangeAttentionAction::continue_, "r", false,
                                        PlanTime{sys_days{2025y / 1 / 2}}};
    state.failure = "失败";
    state.finishedAt = PlanTime{sys_days{2025y / 1 / 3} + 1s};
    state.blocked = "b";
    std::string json = PlanJson::encode(state);
    EXPECT_NE(json.find(R"("finishedAt":"2025-01-03T00:00:01Z")"), std::string::npos);
    EXPECT_NE(json.find(R"("receipt":"\/root\/.local\/share\/Trash\/files\/a")"),
              std::string::npos);
    EXPECT_EQ(PlanJson::decode<AdoptedState>(json), state);

    AdoptedState unblocked = state;
    unblocked.blocked.reset();
    EXPECT_NE(unblocked, state);
    EXPECT_NE(std::hash<AdoptedState>{}(unblocked), std::hash<AdoptedState>{}(state));
    AdoptedState::Step other = state.steps[0];
    other.receipt = "/elsewhere";
    EXPECT_NE(other, state.steps[0]);
}

TEST(AdoptedState, RefusesHostileJson) {
    const char* bad[] = {
        R"({"phase":"intent","cursor":0,"steps":[]})",
        R"({"phase":"intent","steps":[],"replanned":0})",
        R"({"phase":"completed","cursor":0,"steps":[],"replanned":0})",
        R"({"phase":"intent","cursor":"0","steps":[],"replanned":0})",
        R"({"phase":"intent","cursor":0,"steps":[{}],"replanned":0})",
        R"({"phase":"intent","cursor":0,"steps":[{"status":"skipped"}],"replanned":0})",
        R"({"phase":"intent","cursor":0,"steps":[{"status":"done","result":{}}],"replanned":0})",
        R"({"phase":"intent","cursor":0,"steps":[],"replanned":0,"finishedAt":"yesterday"})",
        R"({"phase":"intent","cursor":0,"steps":[],"replanned":0,"attention":{"id":"x"}})",
    };
    for (const char* text : bad)
        EXPECT_THROW(PlanJson::decode<AdoptedState>(text), DecodingError) << text;
}

TEST(LegacyOrigin, StatusTextsAndJson) {
    const char* texts[] = {"intent",    "running", "completed", "rolledBack",
                           "attention", "undone",  "kept"};
    for (int i = 0; i < 7; ++i) {
        auto status = static_cast<LegacyOrigin::Status>(i);
        EXPECT_EQ(LegacyOrigin::statusFromRawValue(texts[i]), status);
        LegacyOrigin origin{status, 1, std::nullopt, "f.json", "s"};
        EXPECT_EQ(PlanJson::decode<LegacyOrigin>(PlanJson::encode(origin)), origin);
    }
    for (const char* bad : {"rolledback", "ended-kept", ""}) {
        EXPECT_FALSE(LegacyOrigin::statusFromRawValue(bad)) << bad;
    }

    LegacyOrigin noSequence = PlanJson::decode<LegacyOrigin>(
        R"({"status":"kept","schema":2,"sequence":null,"file":"a","sha256":"short"})");
    EXPECT_FALSE(noSequence.sequence);
    EXPECT_EQ(PlanJson::encode(noSequence),
              R"({"file":"a","schema":2,"sha256":"short","status":"kept"})");
    LegacyOrigin zero = noSequence;
    zero.sequence = 0;
    EXPECT_NE(zero, noSequence);

    LegacyAdoptionFile adoption = PlanJson::decode<LegacyAdoptionFile>(
        R"({"file":"file:///inbox/x/adoption.json","sha256":"zz"})");
    EXPECT_EQ(adoption.file, "/inbox/x/adoption.json");
    EXPECT_EQ(PlanJson::encode(adoption),
              R"({"file":"file:\/\/\/inbox\/x\/adoption.json","sha256":"zz"})");
    EXPECT_THROW(PlanJson::decode<LegacyAdoptionFile>(R"({"file":"::","sha256":"s"})"),
                 DecodingError);
    EXPECT_THROW(PlanJson::decode<LegacyAdoptionFile>(R"({"file":"file:///a"})"), DecodingError);
    EXPECT_THROW(PlanJson::decode<LegacyOrigin>(R"({"status":"kept","schema":2,"file":"a"})"),
                 DecodingError);
}

}  // namespace
}  // namespace velto::core
