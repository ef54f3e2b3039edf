#include "VeltoCore/Journal/Plan/PlanStep.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

using storage::RelativePath;

constexpr const char* kLibA = R"({"base":{"library":{}},"relative":"a"})";

std::string stepJson(const std::string& members) {
    return std::string(R"({"kind":"write","path":)") + kLibA + members + "}";
}

TEST(PlanStep, KindsReadByExactName) {
    const char* names[] = {"move",   "mkdir", "rmdir",    "write",     "marker",
                           "origin", "trash", "copyTree", "removeTree"};
    for (int i = 0; i < 9; ++i) {
        auto kind = static_cast<PlanStep::Kind>(i);
        EXPECT_EQ(PlanStep::rawValue(kind), names[i]);
        EXPECT_EQ(PlanStep::kindFromRawValue(names[i]), kind);
        std::string json = std::string(R"({"kind":")") + names[i] + R"(","path":)" + kLibA + "}";
        EXPECT_EQ(PlanStep::decode(json).kind, kind);
        EXPECT_EQ(PlanStep::decode(json).encode(), json);
    }
    for (const char* bad : {"Move", "copy", "", "removetree"}) {
        EXPECT_FALSE(PlanStep::kindFromRawValue(bad));
        std::string json = std::string(R"({"kind":")") + bad + R"(","path":)" + kLibA + "}";
        try {
            PlanStep::decode(json);
            ADD_FAILURE() << bad;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(error.pathText(), "kind");
        }
    }
}

TEST(PlanStep, WritesEveryFieldSortedAndSparse) {
    PlanStep move{PlanStep::Kind::move, StoredPath::library(RelativePath("a"))};
    move.to = StoredPath::library(RelativePath("b"));
    move.identity = StepIdentity{};
    EXPECT_EQ(move.encode(),
              R"({"identity":{},"kind":"move","path":{"base":{"library":{}},"relative":"a"},)"
              R"("to":{"base":{"library":{}},"relative":"b"}})");

    PlanStep full{PlanStep::Kind::copyTree, StoredPath::scope(1, RelativePath("x"))};
    full.to = StoredPath::libraryStorage();
    full.identity = StepIdentity{};
    full.identity->sha256 = "s";
    full.content = StepContent::inlineBytes({1, 2, 3});
    full.previous = StepContent::digest("p");
    full.permissions = 0755;
    full.manifest = TreeManifest{{TreeManifest::Entry{"", 0, std::nullopt, 0755}}};
    full.completeMarker = true;
    std::string json = full.encode();
    EXPECT_NE(json.find(R"("permissions":493)"), std::string::npos);
    EXPECT_NE(json.find(R"("completeMarker":true)"), std::string::npos);
    EXPECT_EQ(PlanStep::decode(json), full);
    EXPECT_EQ(PlanStep::decode(json).encode(), json);
}

TEST(PlanStep, ReadsOptionalFieldsAsWritten) {
    PlanStep minimal = PlanStep::decode(stepJson(""));
    EXPECT_FALSE(minimal.to || minimal.identity || minimal.content || minimal.previous ||
                 minimal.permissions || minimal.manifest || minimal.completeMarker);

    PlanStep nulls = PlanStep::decode(
        stepJson(R"(,"to":null,"identity":null,"content":null,"previous":null,"permissions":null,)"
                 R"("manifest":null,"completeMarker":null,"unknown":{"a":1})"));
    EXPECT_EQ(nulls, minimal);
    EXPECT_EQ(nulls.encode(), stepJson(""));

    PlanStep permissions = PlanStep::decode(stepJson(R"(,"permissions":493)"));
    EXPECT_EQ(permissions.permissions, 0755);
    EXPECT_EQ(PlanStep::decode(stepJson(R"(,"permissions":65535)")).permissions, 65535);

    PlanStep notMarked = PlanStep::decode(stepJson(R"(,"completeMarker":false)"));
    EXPECT_EQ(notMarked.completeMarker, false);
    EXPECT_EQ(notMarked.encode(),
              std::string(R"({"completeMarker":false,"kind":"write","path":)") + kLibA + "}");
    EXPECT_NE(notMarked, minimal);
    EXPECT_NE(std::hash<PlanStep>{}(notMarked), std::hash<PlanStep>{}(minimal));

    // A removal with a known previous digest reads and writes back unchanged.
    std::string removal = stepJson(R"(,"previous":{"sha256":"abc"})");
    EXPECT_EQ(PlanStep::decode(removal).encode(), removal);

    // No check of fields against the kind while reading.
    std::string odd =
        std::string(R"({"kind":"move","manifest":{"entries":[]},"path":)") + kLibA + "}";
    EXPECT_EQ(PlanStep::decode(odd).encode(), odd);

    std::unordered_set<PlanStep> set{minimal, nulls, notMarked};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PlanStep, RefusesHostileJson) {
    struct Case {
        std::string json;
        DecodingError::Kind kind;
        const char* path;
    };
    const Case cases[] = {
        {std::string(R"({"path":)") + kLibA + "}", DecodingError::Kind::keyNotFound, "kind"},
        {R"({"kind":"write"})", DecodingError::Kind::keyNotFound, "path"},
        {std::string(R"({"kind":null,"path":)") + kLibA + "}", DecodingError::Kind::valueNotFound,
         "kind"},
        {R"({"kind":"write","path":null})", DecodingError::Kind::valueNotFound, "path"},
        {std::string(R"({"kind":7,"path":)") + kLibA + "}", DecodingError::Kind::typeMismatch,
         "kind"},
        {stepJson(R"(,"permissions":65536)"), DecodingError::Kind::dataCorrupted, "permissions"},
        {stepJson(R"(,"permissions":-1)"), DecodingError::Kind::dataCorrupted, "permissions"},
        {stepJson(R"(,"permissions":4.5)"), DecodingError::Kind::dataCorrupted, "permissions"},
        {stepJson(R"(,"permissions":1e999999999)"), DecodingError::Kind::dataCorrupted,
         "permissions"},
        {stepJson(R"(,"permissions":"493")"), DecodingError::Kind::typeMismatch, "permissions"},
        {stepJson(R"(,"completeMarker":1)"), DecodingError::Kind::typeMismatch, "completeMarker"},
        {stepJson(R"(,"to":"b")"), DecodingError::Kind::typeMismatch, "to"},
        {stepJson(R"(,"to":{"base":{"library":{}}})"), DecodingError::Kind::keyNotFound,
         "to.relative"},
        {stepJson(R"(,"content":{"bytes":"AA=="})"), DecodingError::Kind::keyNotFound,
         "content.sha256"},
        {stepJson(R"(,"identity":{"marker":"z"})"), DecodingError::Kind::dataCorrupted,
         "identity.marker"},
        {stepJson(R"(,"manifest":{"entries":[{}]})"), DecodingError::Kind::keyNotFound,
         "manifest.entries.0.path"},
    };
    for (const Case& c : cases) {
        try {
            PlanStep::decode(c.json);
            ADD_FAILURE() << c.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json << ": " << error.what();
            EXPECT_EQ(error.pathText(), c.path) << c.json;
        }
    }
    EXPECT_THROW(PlanStep::decode(stepJson(R"(,"to":{"base":{"library":{}},"relative":"a/../b"})")),
                 storage::StorageError);
}

}  // namespace
}  // namespace velto::core
