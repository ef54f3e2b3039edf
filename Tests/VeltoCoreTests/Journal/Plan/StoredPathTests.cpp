#include "VeltoCore/Journal/Plan/StoredPath.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

using storage::RelativePath;
using storage::StorageError;

const base::Uuid kBubble = *base::Uuid::parse("5E0F4C1A-9B2D-4E3F-8A7B-6C5D4E3F2A1B");

TEST(StoredPath, WritesTheFourBases) {
    struct Case {
        StoredPath path;
        const char* json;
    };
    const Case cases[] = {
        {StoredPath::library(), R"({"base":{"library":{}},"relative":""})"},
        {StoredPath::bubble(kBubble, RelativePath("origin.json")),
         R"({"base":{"bubble":{"_0":"5E0F4C1A-9B2D-4E3F-8A7B-6C5D4E3F2A1B"}},"relative":"origin.json"})"},
        {StoredPath::libraryStorage(RelativePath("references.json")),
         R"({"base":{"libraryStorage":{}},"relative":"references.json"})"},
        {StoredPath::scope(0), R"({"base":{"scope":{"_0":0}},"relative":""})"},
        {StoredPath::library(RelativePath("研究/a b/c.md")),
         R"({"base":{"library":{}},"relative":"研究\/a b\/c.md"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlanJson::encode(c.path), c.json);
        EXPECT_EQ(PlanJson::decode<StoredPath>(c.json), c.path) << c.json;
    }
}

TEST(StoredPath, ReadsLeniently) {
    struct Case {
        const char* json;
        StoredPath expected;
    };
    const Case cases[] = {
        // A lower-case UUID reads; unknown keys next to the alternative are ignored.
        {R"({"base":{"bubble":{"_0":"5e0f4c1a-9b2d-4e3f-8a7b-6c5d4e3f2a1b"}},"relative":"x"})",
         StoredPath::bubble(kBubble, RelativePath("x"))},
        {R"({"base":{"library":{},"other":{"_0":1}},"relative":"","more":true})",
         StoredPath::library()},
        {R"({"base":{"library":{"junk":[1,2]}},"relative":"a"})",
         StoredPath::library(RelativePath("a"))},
        // Indexes outside a plan's scopes are only found when the path is resolved.
        {R"({"base":{"scope":{"_0":-1}},"relative":""})", StoredPath::scope(-1)},
        {R"({"base":{"scope":{"_0":5}},"relative":"a"})", StoredPath::scope(5, RelativePath("a"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlanJson::decode<StoredPath>(c.json), c.expected) << c.json;
    EXPECT_EQ(PlanJson::encode(PlanJson::decode<StoredPath>(cases[1].json)),
              R"({"base":{"library":{}},"relative":""})");
}

TEST(StoredPath, RefusesHostileJson) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
        const char* path;
    };
    const Case cases[] = {
        {R"({"base":{},"relative":""})", DecodingError::Kind::typeMismatch, "base"},
        {R"({"base":{"library":{},"bubble":{"_0":"5E0F4C1A-9B2D-4E3F-8A7B-6C5D4E3F2A1B"}},"relative":""})",
         DecodingError::Kind::typeMismatch, "base"},
        {R"({"base":{"other":{}},"relative":""})", DecodingError::Kind::typeMismatch, "base"},
        {R"({"relative":""})", DecodingError::Kind::keyNotFound, "base"},
        {R"({"base":{"library":{}}})", DecodingError::Kind::keyNotFound, "relative"},
        {R"({"base":null,"relative":""})", DecodingError::Kind::valueNotFound, "base"},
        {R"({"base":{"library":{}},"relative":null})", DecodingError::Kind::valueNotFound,
         "relative"},
        {R"({"base":{"library":{}},"relative":3})", DecodingError::Kind::typeMismatch, "relative"},
        {R"({"base":"library","relative":""})", DecodingError::Kind::typeMismatch, "base"},
        {R"({"base":{"library":true},"relative":""})", DecodingError::Kind::typeMismatch,
         "base.library"},
        {R"({"base":{"bubble":{}},"relative":""})", DecodingError::Kind::keyNotFound,
         "base.bubble._0"},
        {R"({"base":{"bubble":{"_0":"not-a-uuid"}},"relative":""})",
         DecodingError::Kind::dataCorrupted, "base.bubble._0"},
        {R"({"base":{"bubble":{"_0":7}},"relative":""})", DecodingError::Kind::typeMismatch,
         "base.bubble._0"},
        {R"({"base":{"scope":{"_0":"1"}},"relative":""})", DecodingError::Kind::typeMismatch,
         "base.scope._0"},
        {R"({"base":{"scope":{"_0":1.5}},"relative":""})", DecodingError::Kind::dataCorrupted,
         "base.scope._0"},
        {R"({"base":{"scope":{"_0":1e30}},"relative":""})", DecodingError::Kind::dataCorrupted,
         "base.scope._0"},
        {R"([])", DecodingError::Kind::typeMismatch, ""},
        {R"({"base":)", DecodingError::Kind::dataCorrupted, ""},
    };
    for (const Case& c : cases) {
        try {
            PlanJson::decode<StoredPath>(c.json);
            ADD_FAILURE() << "read " << c.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json << ": " << error.what();
            EXPECT_EQ(error.pathText(), c.path) << c.json;
        }
    }
    try {
        PlanJson::decode<StoredPath>(R"({"base":{},"relative":""})");
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
    }
}

TEST(StoredPath, RefusesUnsafeRelativeTextsWithTheStorageError) {
    const char* texts[] = {"/",      "/a",  "a/", "a//b", "..",
                           "a/../b", "./a", ".",  "a/.",  "a/\\u0000b"};
    for (const char* text : texts) {
        std::string json = std::string(R"({"base":{"library":{}},"relative":")") + text + "\"}";
        try {
            PlanJson::decode<StoredPath>(json);
            ADD_FAILURE() << json;
        } catch (const StorageError& error) {
            EXPECT_EQ(error.kind(), StorageError::Kind::invalidRelativePath) << json;
            if (std::string_view(text).find('\\') == std::string_view::npos) {
                EXPECT_EQ(error.text(), text);
            }
        }
    }
}

TEST(StoredPath, EqualityFollowsCanonicalEquivalence) {
    StoredPath composed = StoredPath::library(RelativePath("caf\xC3\xA9"));
    StoredPath decomposed = StoredPath::library(RelativePath("cafe\xCC\x81"));
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<StoredPath>{}(composed), std::hash<StoredPath>{}(decomposed));
    EXPECT_NE(StoredPath::library(RelativePath("a")),
              StoredPath::libraryStorage(RelativePath("a")));
    EXPECT_NE(StoredPath::scope(0), StoredPath::scope(1));
    EXPECT_NE(StoredPath::bubble(kBubble), StoredPath::bubble(base::Uuid::random()));
    std::unordered_set<StoredPath> set{composed, decomposed, StoredPath::libraryStorage()};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace velto::core
