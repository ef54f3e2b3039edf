#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Settings/Settings.hpp"

namespace velto::core {
namespace {

Settings decode(const std::string& text) {
    return Settings::decode(text);
}

// The record written compactly with sorted keys: easy to compare.
std::string compact(const Settings& settings) {
    base::JsonWriter writer({.sortedKeys = true});
    settings.encode(writer);
    return writer.take();
}

JSONValue value(const std::string& text) {
    return JSONValue::decode(text);
}

TEST(SettingsRecord, EmptyObjectIsTheDefaultAndDefaultWritesEmpty) {
    EXPECT_EQ(decode("{}"), Settings::defaults());
    EXPECT_EQ(compact(Settings::defaults()), "{}");
    EXPECT_EQ(Settings::defaults().encoded(), "{}\n");
}

TEST(SettingsRecord, ReadsEveryRecordKey) {
    Settings settings = decode(R"({
        "libraryPath": "/home/u/库", "preferredEngine": "codex", "modelTier": "max",
        "claudeModel": "opus", "codexModel": "gpt-5", "codexEffort": "high",
        "builtinVersionInstalled": 7,
        "customProviders": [{"id": "p", "name": "n", "baseURL": "https://h/v1",
                             "format": "openAI"}],
        "newSessionChoice": {"tool": "codex", "tier": "auto", "effort": "low"}
    })");
    EXPECT_EQ(settings.libraryPath, "/home/u/库");
    EXPECT_EQ(settings.preferredEngine, "codex");
    EXPECT_EQ(settings.modelTier, "max");
    EXPECT_EQ(settings.claudeModel, "opus");
    EXPECT_EQ(settings.codexModel, "gpt-5");
    EXPECT_EQ(settings.codexEffort, "high");
    EXPECT_EQ(settings.builtinVersionInstalled, 7);
    ASSERT_EQ(settings.customProviders.size(), 1u);
    EXPECT_EQ(settings.customProviders[0].id, "p");
    ASSERT_TRUE(settings.newSessionChoice);
    EXPECT_EQ(*settings.newSessionChoice,
              NewSessionChoice("codex", "auto", std::nullopt, "low", std::nullopt));
    EXPECT_TRUE(settings.extra.empty());
    // Written back and read again: the same record.
    EXPECT_EQ(Settings::decode(settings.encoded()), settings);
}

TEST(SettingsRecord, ConstructorTakesItsArgumentOrder) {
    JSONMap extra;
    extra.emplace("theme", JSONValue::string("dark"));
    Settings settings(
        "/lib", "codex", "opus", "gpt", "high", 3, "max", extra,
        {CustomProvider("p", "n", "https://h", std::nullopt, CustomProvider::Format::anthropic)},
        NewSessionChoice("codex", "auto"));
    EXPECT_EQ(settings.libraryPath, "/lib");
    EXPECT_EQ(settings.preferredEngine, "codex");
    EXPECT_EQ(settings.claudeModel, "opus");
    EXPECT_EQ(settings.codexModel, "gpt");
    EXPECT_EQ(settings.codexEffort, "high");
    EXPECT_EQ(settings.builtinVersionInstalled, 3);
    EXPECT_EQ(settings.modelTier, "max");
    EXPECT_EQ(settings.extra.size(), 1u);
    EXPECT_EQ(settings.customProviders.size(), 1u);
    EXPECT_EQ(settings.newSessionChoice->tool, "codex");
}

// What a file becomes after one read and one write.
struct RoundTripCase {
    const char* name;
    const char* input;
    const char* written;
};

TEST(SettingsRecord, ReadAndWriteBackTable) {
    const RoundTripCase cases[] = {
        {"empty library path kept", R"({"libraryPath":""})", R"({"libraryPath":""})"},
        {"null means absent", R"({"libraryPath":null,"codexModel":null})", "{}"},
        {"empty provider list not written", R"({"customProviders":[]})", "{}"},
        {"null provider list not written", R"({"customProviders":null})", "{}"},
        {"integral version", R"({"builtinVersionInstalled":12})",
         R"({"builtinVersionInstalled":12})"},
        {"integral version by value", R"({"builtinVersionInstalled":3.0})",
         R"({"builtinVersionInstalled":3})"},
        {"retired keys dropped",
         R"({"showHidden":true,"notificationsEnabled":false,"notifyOnWaiting":1,)"
         R"("notifyOnDue":null,"badgeIncludesToday":"x","reduceMotionFollowsSystem":[],"a":1})",
         R"({"a":1})"},
        {"unknown keys kept with their values", R"({"theme":{"a":[1,2.5,null]},"authorName":"李"})",
         R"({"authorName":"李","theme":{"a":[1,2.5,null]}})"},
        {"exact numbers survive", R"({"big":123456789012345678901234567890,"f":1.10})",
         R"({"big":123456789012345678901234567890,"f":1.10})"},
        {"choice extra keys and empty optionals dropped",
         R"({"newSessionChoice":{"tool":"codex","tier":"auto","mode":"x","effort":""}})",
         R"({"newSessionChoice":{"tier":"auto","tool":"codex"}})"},
        {"null choice falls back to migration",
         R"({"newSessionChoice":null,"lastModelChoice":{"tool":"codex","tier":"max"}})",
         R"({"newSessionChoice":{"tier":"max","tool":"codex"}})"},
        {"old choice migrated and dropped",
         R"({"lastModelChoice":{"tool":"claudeCode","tier":"max","localModel":"m1","effort":3}})",
         R"({"newSessionChoice":{"localModel":"m1","tier":"max","tool":"claudeCode"}})"},
        {"unusable old choice still dropped",
         R"({"lastModelChoice":{"tool":"","tier":"auto"},"x":true})", R"({"x":true})"},
        {"new choice wins over the old one",
         R"({"newSessionChoice":{"tool":"codex","tier":"saver"},)"
         R"("lastModelChoice":{"tool":"claudeCode","tier":"max"}})",
         R"({"newSessionChoice":{"tier":"saver","tool":"codex"}})"},
        {"slashes escaped in the file", R"({"libraryPath":"/a/b"})", R"({"libraryPath":"\/a\/b"})"},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        ASSERT_NO_THROW(settings = decode(c.input));
        if (std::string(c.name) == "slashes escaped in the file") {
            std::string text = settings.encoded();
            EXPECT_NE(text.find(R"("libraryPath" : "\/a\/b")"), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(compact(settings), c.written);
    }
}

TEST(SettingsRecord, WrongTypesFailTheWholeRead) {
    const char* cases[] = {
        "[]",
        "\"text\"",
        "null",
        R"({"libraryPath":3})",
        R"({"preferredEngine":true})",
        R"({"modelTier":{}})",
        R"({"claudeModel":[]})",
        R"({"codexModel":1})",
        R"({"codexEffort":false})",
        R"({"builtinVersionInstalled":2.5})",
        R"({"builtinVersionInstalled":"3"})",
        R"({"builtinVersionInstalled":99999999999999999999})",
        R"({"customProviders":{}})",
        R"({"customProviders":[{"id":"p"}]})",
        R"({"customProviders":[null]})",
        R"({"newSessionChoice":{"tier":"auto"}})",
        R"({"newSessionChoice":{"tool":null,"tier":"auto"}})",
        R"({"newSessionChoice":{"tool":"codex","tier":1}})",
        R"({"newSessionChoice":{"tool":"codex","tier":"auto","effort":2}})",
        R"({"newSessionChoice":"codex"})",
    };
    for (const char* text : cases) {
        EXPECT_THROW(decode(text), base::JsonError) << text;
    }
}

TEST(SettingsRecord, TextIsNeitherTrimmedNorNormalised) {
    Settings settings = decode(R"({"libraryPath":" /a/e\u0301 ","claudeModel":"\t"})");
    EXPECT_EQ(settings.libraryPath, " /a/e\xcc\x81 ");
    EXPECT_EQ(settings.claudeModel, "\t");
}

TEST(SettingsRecord, ExtraNeverWritesOverRecordOrRetiredKeys) {
    Settings settings;
    settings.extra.emplace("libraryPath", JSONValue::string("/from/extra"));
    settings.extra.emplace("lastModelChoice", value(R"({"tool":"codex","tier":"max"})"));
    settings.extra.emplace("customProviders", value("[1]"));
    settings.extra.emplace("showHidden", JSONValue::boolean(true));
    settings.extra.emplace("kept", JSONValue::boolean(true));
    EXPECT_EQ(compact(settings), R"({"kept":true})");

    settings.libraryPath = "/field";
    EXPECT_EQ(compact(settings), R"({"kept":true,"libraryPath":"/field"})");
    EXPECT_EQ(base::JsonWriter::write(settings.encode(), {.sortedKeys = true}),
              R"({"kept":true,"libraryPath":"/field"})");
}

TEST(SettingsRecord, ReservedKeysCompareCanonically) {
    EXPECT_TRUE(Settings::isReservedKey("codexModel"));
    EXPECT_TRUE(Settings::isReservedKey("lastModelChoice"));
    EXPECT_FALSE(Settings::isReservedKey("codexmodel"));
    EXPECT_FALSE(Settings::isReservedKey("refs"));
    EXPECT_EQ(Settings::recordKeys().size(), 9u);
    EXPECT_EQ(Settings::retiredKeys().size(), 7u);
}

TEST(SettingsRecord, EqualityCoversExtra) {
    Settings a = decode(R"({"theme":{"a":1}})");
    Settings b = decode(R"({"theme":{"a":2}})");
    Settings c = decode(R"({"theme":{"a":1.0}})");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a.hash(), c.hash());
    EXPECT_NE(decode(R"({"libraryPath":""})"), Settings::defaults());
}

TEST(SettingsRecord, FileTextIsPrettySortedWithOneLineFeed) {
    Settings settings = decode(R"({"zeta":1,"libraryPath":"/l","alpha":{"b":1,"a":2}})");
    EXPECT_EQ(settings.encoded(),
              "{\n"
              "  \"alpha\" : {\n"
              "    \"a\" : 2,\n"
              "    \"b\" : 1\n"
              "  },\n"
              "  \"libraryPath\" : \"\\/l\",\n"
              "  \"zeta\" : 1\n"
              "}\n");
}

TEST(SettingsRecord, HostileNestingFailsCleanly) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string text = R"({"x":)" + deep + "}";
    try {
        decode(text);
        FAIL() << "a deeply nested file was accepted";
    } catch (const base::JsonError& error) {
        EXPECT_EQ(error.kind(), base::JsonError::Kind::depthLimit);
    }
    // Nesting well within the limit is kept.
    std::string fine = R"({"x":)" + std::string(60, '[') + std::string(60, ']') + "}";
    EXPECT_EQ(decode(fine).extra.size(), 1u);
}

TEST(SettingsRecord, ProviderWithABadAddressCannotBeWritten) {
    Settings settings;
    CustomProvider provider;
    provider.id = "p";
    provider.name = "n";
    provider.baseURL = "has space";
    settings.customProviders.push_back(provider);
    EXPECT_THROW(settings.encoded(), base::JsonError);
}

}  // namespace
}  // namespace velto::core
