#include "VeltoCore/Journal/Legacy/ChangeStep.hpp"

#include <gtest/gtest.h>

#include "RecordFixture.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

using Kind = JournalOperation::Kind;
using fixture::operation;

TEST(JournalOperation, KindsKeepTheirNamesAndOrder) {
    const char* names[] = {"move",  "mkdir",   "rmdir",  "write",    "marker",
                           "trash", "restore", "origin", "copyTree", "removeTree"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(JournalOperation::rawValue(static_cast<Kind>(i)), names[i]);
        EXPECT_EQ(JournalOperation::kindFromRawValue(names[i]), static_cast<Kind>(i));
    }
    EXPECT_FALSE(JournalOperation::kindFromRawValue("Move"));
    EXPECT_FALSE(JournalOperation::kindFromRawValue("copytree"));
}

TEST(JournalOperation, EveryFieldRoundTrips) {
    JournalOperation op = operation(Kind::copyTree, "/lib/源 a");
    op.to = "/lib/copy/";
    op.identity = JournalIdentity{};
    op.identity->sha256 = std::string(64, 'a');
    op.content = JournalContent{std::string(64, 'b'), std::vector<std::uint8_t>{0, 1, 0xff}, {}};
    op.previous = JournalContent{std::string(64, 'c'), {}, {}};
    op.trashURL = "/home/u/.local/share/Trash/files/a";
    op.permissions = 0644;
    op.manifest = JournalTreeManifest{{{"", 0, std::nullopt, 0755}}};
    op.completeMarker = false;
    const std::string text = PlanJson::encode(op);
    EXPECT_EQ(text,
              "{\"completeMarker\":false,\"content\":{\"bytes\":\"AAH\\/\",\"sha256\":\"" +
                  std::string(64, 'b') + "\"},\"identity\":{\"sha256\":\"" + std::string(64, 'a') +
                  "\"},\"manifest\":{\"entries\":[{\"path\":\"\",\"permissions\":493,"
                  "\"size\":0}]},\"op\":\"copyTree\",\"path\":\"file:\\/\\/\\/lib\\/"
                  "%E6%BA%90%20a\",\"permissions\":420,\"previous\":{\"sha256\":\"" +
                  std::string(64, 'c') +
                  "\"},\"to\":\"file:\\/\\/\\/lib\\/copy\\/\",\"trashURL\":\"file:\\/\\/\\/home\\/"
                  "u\\/.local\\/share\\/Trash\\/files\\/a\"}");
    EXPECT_EQ(PlanJson::decode<JournalOperation>(text), op);
}

TEST(JournalOperation, PreviousKeepsItsDigestAlone) {
    auto op = PlanJson::decode<JournalOperation>(
        R"({"op":"write","path":"file:///lib/a","previous":{"sha256":"x","bytes":"AAAA","blob":"k"}})");
    ASSERT_TRUE(op.previous);
    EXPECT_EQ(*op.previous, (JournalContent{"x", {}, {}}));
    op.previous->bytes = std::vector<std::uint8_t>{1};
    op.previous->blob = "k";
    EXPECT_EQ(PlanJson::encode(op),
              R"({"op":"write","path":"file:\/\/\/lib\/a","previous":{"sha256":"x"}})");
}

TEST(JournalOperation, DecodingRefusesWhatDoesNotFit) {
    EXPECT_EQ(PlanJson::decode<JournalOperation>(
                  R"({"op":"mkdir","path":"file:///lib/a/","permissions":420,"x":1})")
                  .permissions,
              0644);
    EXPECT_EQ(PlanJson::decode<JournalOperation>(
                  R"({"op":"mkdir","path":"file:///lib/a/","permissions":65535})")
                  .permissions,
              65535);
    const char* bad[] = {
        R"({"path":"file:///lib/a"})",
        R"({"op":"write"})",
        R"({"op":"link","path":"file:///lib/a"})",
        R"({"op":"Write","path":"file:///lib/a"})",
        R"({"op":"write","path":"lib/a"})",
        R"({"op":"write","path":"https://x/a"})",
        R"({"op":"write","path":"file:///lib/a","permissions":70000})",
        R"({"op":"write","path":"file:///lib/a","permissions":-1})",
        R"({"op":"write","path":"file:///lib/a","permissions":"420"})",
        R"({"op":"write","path":"file:///lib/a","content":{"bytes":"AAAA"}})",
        R"({"op":"write","path":"file:///lib/a","content":{"sha256":"x","bytes":"AAA"}})",
        R"({"op":"write","path":"file:///lib/a","previous":{}})",
        R"({"op":"write","path":"file:///lib/a","completeMarker":1})",
        R"({"op":"move","path":"file:///lib/a","identity":{"marker":"x"}})",
    };
    for (const char* json : bad) {
        EXPECT_THROW(PlanJson::decode<JournalOperation>(json), DecodingError) << json;
    }
}

TEST(JournalOperation, EffectOfEveryKind) {
    auto with = [](Kind kind, std::optional<std::string> to = {}) {
        JournalOperation op = operation(kind, "/lib/a/");
        if (to) op.to = *to;
        return op;
    };
    using E = StepEffect;
    for (Kind kind : {Kind::move, Kind::restore}) {
        auto moved = std::get<E::Moved>(with(kind, "/lib/b").effect().value);
        EXPECT_EQ(moved.from, "/lib/a");
        EXPECT_EQ(moved.to, "/lib/b");
    }
    for (Kind kind : {Kind::mkdir, Kind::rmdir}) {
        EXPECT_EQ(std::get<E::DirectoryChanged>(with(kind).effect().value).url, "/lib/a");
    }
    for (Kind kind : {Kind::write, Kind::marker, Kind::origin}) {
        auto wrote = std::get<E::Wrote>(with(kind).effect().value);
        EXPECT_EQ(wrote.url, "/lib/a");
        EXPECT_FALSE(wrote.sha256);
        JournalOperation writing = with(kind);
        writing.content = JournalContent{std::string(64, 'd'), {}, std::string(64, 'd')};
        EXPECT_EQ(std::get<E::Wrote>(writing.effect().value).sha256, std::string(64, 'd'));
    }
    for (Kind kind : {Kind::trash, Kind::removeTree}) {
        EXPECT_EQ(std::get<E::Removed>(with(kind, "/lib/b").effect().value).url, "/lib/a");
    }
    EXPECT_EQ(std::get<E::CopiedTree>(with(Kind::copyTree, "/lib/c/").effect().value).to, "/lib/c");

    for (Kind kind : {Kind::move, Kind::restore, Kind::copyTree}) {
        try {
            (void)with(kind).effect();
            ADD_FAILURE() << JournalOperation::rawValue(kind);
        } catch (const JournalError& error) {
            EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord);
        }
    }
    // A tree copy without a destination still reads; only its effect is refused.
    auto copy = PlanJson::decode<JournalOperation>(R"({"op":"copyTree","path":"file:///lib/a"})");
    EXPECT_THROW((void)copy.effect(), JournalError);
}

TEST(ChangeStep, OptionalKeysAreWrittenOnlyWhenPresent) {
    ChangeStep step = fixture::step(3, operation(Kind::rmdir, "/lib/a/"));
    EXPECT_EQ(PlanJson::encode(step),
              R"({"args":{"op":"rmdir","path":"file:\/\/\/lib\/a\/"},"index":3,"op":"rmdir",)"
              R"("status":"pending"})");
    EXPECT_EQ(PlanJson::decode<ChangeStep>(PlanJson::encode(step)), step);

    step.status = ChangeStep::Status::skipped;
    step.startedAt = fixture::at(5, 1);
    step.doneAt = fixture::at(5, 2);
    step.result = operation(Kind::rmdir, "/lib/b/");
    const std::string text = PlanJson::encode(step);
    EXPECT_EQ(text, R"({"args":{"op":"rmdir","path":"file:\/\/\/lib\/a\/"},)"
                    R"("doneAt":"2026-01-05T00:00:02Z","index":3,"op":"rmdir",)"
                    R"("result":{"op":"rmdir","path":"file:\/\/\/lib\/b\/"},)"
                    R"("startedAt":"2026-01-05T00:00:01Z","status":"skipped"})");
    EXPECT_EQ(PlanJson::decode<ChangeStep>(text), step);
}

TEST(ChangeStep, StatusNames) {
    const char* names[] = {"pending", "running", "done", "skipped", "failed"};
    for (int i = 0; i < 5; ++i) {
        auto status = static_cast<ChangeStep::Status>(i);
        EXPECT_EQ(ChangeStep::rawValue(status), names[i]);
        EXPECT_EQ(ChangeStep::statusFromRawValue(names[i]), status);
    }
    EXPECT_FALSE(ChangeStep::statusFromRawValue("Done"));
}

TEST(ChangeStep, AnOpThatContradictsItsArgsIsAnInvalidRecord) {
    try {
        (void)PlanJson::decode<ChangeStep>(
            R"({"index":0,"op":"write","args":{"op":"move","path":"file:///lib/a"},"status":"pending"})");
        ADD_FAILURE();
    } catch (const JournalError& error) {
        EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord);
        EXPECT_EQ(error.userMessage(), "变动进度表无法读取，请保留记录并检查");
    }
    const char* bad[] = {
        R"({"op":"write","args":{"op":"write","path":"file:///a"},"status":"pending"})",
        R"({"index":0,"args":{"op":"write","path":"file:///a"},"status":"pending"})",
        R"({"index":0,"op":"copy","args":{"op":"write","path":"file:///a"},"status":"pending"})",
        R"({"index":0,"op":"write","status":"pending"})",
        R"({"index":0,"op":"write","args":{"op":"write","path":"file:///a"}})",
        R"({"index":0,"op":"write","args":{"op":"write","path":"file:///a"},"status":"paused"})",
        R"({"index":0.5,"op":"write","args":{"op":"write","path":"file:///a"},"status":"done"})",
        R"({"index":0,"op":"write","args":{"op":"write","path":"file:///a"},"status":"done",)"
        R"("doneAt":1})",
        R"({"index":0,"op":"write","args":{"op":"write","path":"file:///a"},"status":"done",)"
        R"("startedAt":"2026-01-05 00:00:01"})",
    };
    for (const char* json : bad) {
        EXPECT_THROW(PlanJson::decode<ChangeStep>(json), DecodingError) << json;
    }
}

}  // namespace
}  // namespace velto::core
