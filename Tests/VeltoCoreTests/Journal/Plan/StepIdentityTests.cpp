#include "VeltoCore/Journal/Plan/StepIdentity.hpp"

#include <gtest/gtest.h>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Journal/Plan/PlanStep.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::RelativePath;

TEST(StepIdentity, JsonFormWritesOnlyPresentFields) {
    StepIdentity empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(PlanJson::encode(empty), "{}");
    EXPECT_EQ(PlanJson::decode<StepIdentity>("{}"), empty);

    StepIdentity full;
    full.marker = base::Uuid::parse("00000000-0000-4000-8000-0000000000AB");
    full.generation = storage::FileIdentity{0xFFFFFFFFFFFFFFFFull, 42, -3, 999999999};
    full.tree = TreeManifest{{TreeManifest::Entry{"", 0, std::nullopt, 0700}}};
    full.sha256 = "abc";
    EXPECT_EQ(PlanJson::encode(full),
              "{\"generation\":{\"birthNanoseconds\":999999999,\"birthSeconds\":-3,"
              "\"device\":18446744073709551615,\"inode\":42},"
              "\"marker\":\"00000000-0000-4000-8000-0000000000AB\",\"sha256\":\"abc\","
              "\"tree\":{\"entries\":[{\"path\":\"\",\"permissions\":448,\"size\":0}]}}");
    EXPECT_EQ(PlanJson::decode<StepIdentity>(PlanJson::encode(full)), full);

    StepIdentity nulls = PlanJson::decode<StepIdentity>(
        R"({"marker":null,"generation":null,"tree":null,"sha256":null,"other":[]})");
    EXPECT_EQ(nulls, empty);
}

TEST(StepIdentity, RefusesMalformedFields) {
    const char* bad[] = {
        R"([])",
        R"({"marker":"xyz"})",
        R"({"generation":{"device":1,"inode":2,"birthSeconds":3}})",
        R"({"generation":{"device":-1,"inode":2,"birthSeconds":3,"birthNanoseconds":4}})",
        R"({"generation":{"device":1,"inode":2.5,"birthSeconds":3,"birthNanoseconds":4}})",
        R"({"tree":{"entries":[{"path":1,"size":0,"permissions":1}]}})",
        R"({"sha256":false})",
    };
    for (const char* json : bad)
        EXPECT_THROW(PlanJson::decode<StepIdentity>(json), DecodingError) << json;
}

TEST(StepEffect, OneEffectPerStepKind) {
    auto resolve = [](const StoredPath& path) { return path.relative.resolved("/lib"); };
    auto at = [](const char* text) { return StoredPath::library(RelativePath(text)); };

    PlanStep move{PlanStep::Kind::move, at("a")};
    move.to = at("b");
    auto moved = std::get<StepEffect::Moved>(StepEffect::of(move, resolve).value);
    EXPECT_EQ(moved.from, "/lib/a");
    EXPECT_EQ(moved.to, "/lib/b");

    PlanStep copy{PlanStep::Kind::copyTree, at("a")};
    copy.to = at("c");
    EXPECT_EQ(std::get<StepEffect::CopiedTree>(StepEffect::of(copy, resolve).value).to, "/lib/c");

    for (auto kind : {PlanStep::Kind::mkdir, PlanStep::Kind::rmdir}) {
        auto effect = StepEffect::of(PlanStep{kind, at("d")}, resolve);
        EXPECT_EQ(std::get<StepEffect::DirectoryChanged>(effect.value).url, "/lib/d");
    }
    for (auto kind : {PlanStep::Kind::trash, PlanStep::Kind::removeTree}) {
        auto effect = StepEffect::of(PlanStep{kind, at("e")}, resolve);
        EXPECT_EQ(std::get<StepEffect::Removed>(effect.value).url, "/lib/e");
    }
    for (auto kind : {PlanStep::Kind::write, PlanStep::Kind::marker, PlanStep::Kind::origin}) {
        PlanStep removal{kind, at("f")};
        auto wrote = std::get<StepEffect::Wrote>(StepEffect::of(removal, resolve).value);
        EXPECT_EQ(wrote.url, "/lib/f");
        EXPECT_FALSE(wrote.sha256);
        removal.content = StepContent::digest("abc");
        EXPECT_EQ(std::get<StepEffect::Wrote>(StepEffect::of(removal, resolve).value).sha256,
                  "abc");
    }
    for (auto kind : {PlanStep::Kind::move, PlanStep::Kind::copyTree}) {
        try {
            StepEffect::of(PlanStep{kind, at("a")}, resolve);
            ADD_FAILURE();
        } catch (const JournalError& error) {
            EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord);
        }
    }
}

}  // namespace
}  // namespace velto::core
