#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Settings/NewSessionChoice.hpp"

namespace velto::core {
namespace {

struct MigrationCase {
    const char* input;  // nullptr: no value at all
    std::optional<NewSessionChoice> expected;
};

TEST(NewSessionChoice, MigrationTable) {
    const MigrationCase cases[] = {
        {nullptr, std::nullopt},
        {"null", std::nullopt},
        {R"("codex")", std::nullopt},
        {R"([{"tool":"codex","tier":"auto"}])", std::nullopt},
        {R"({"tier":"auto"})", std::nullopt},
        {R"({"tool":"codex"})", std::nullopt},
        {R"({"tool":"","tier":"auto"})", std::nullopt},
        {R"({"tool":"codex","tier":""})", std::nullopt},
        {R"({"tool":1,"tier":"auto"})", std::nullopt},
        {R"({"tool":"codex","tier":"auto"})", NewSessionChoice("codex", "auto")},
        {R"({"tool":"claudeCode","tier":"max","localModel":"m1","effort":3})",
         NewSessionChoice("claudeCode", "max", std::nullopt, std::nullopt, "m1")},
        {R"({"tool":"opencode","tier":"saver","customProviderID":"p","effort":"high",)"
         R"("localModel":""})",
         NewSessionChoice("opencode", "saver", "p", "high", std::nullopt)},
        {R"({"tool":"codex","tier":"auto","customProviderID":null,"effort":[]})",
         NewSessionChoice("codex", "auto")},
    };
    for (const MigrationCase& c : cases) {
        SCOPED_TRACE(c.input ? c.input : "(none)");
        std::optional<JSONValue> from;
        if (c.input) from = JSONValue::decode(c.input);
        EXPECT_EQ(NewSessionChoice::migrated(from), c.expected);
    }
}

TEST(NewSessionChoice, ReadingTable) {
    struct Case {
        const char* input;
        std::optional<NewSessionChoice> expected;  // nullopt: the read fails
    };
    const Case cases[] = {
        {R"({"tool":"","tier":""})", NewSessionChoice("", "")},
        {R"({"tool":"codex","tier":"auto","mode":"x","effort":""})",
         NewSessionChoice("codex", "auto")},
        {R"({"tool":"codex","tier":"auto","customProviderID":null,"localModel":"m"})",
         NewSessionChoice("codex", "auto", std::nullopt, std::nullopt, "m")},
        {R"({"tier":"auto"})", std::nullopt},
        {R"({"tool":"codex"})", std::nullopt},
        {R"({"tool":null,"tier":"auto"})", std::nullopt},
        {R"({"tool":"codex","tier":false})", std::nullopt},
        {R"({"tool":"codex","tier":"auto","effort":1})", std::nullopt},
        {R"({"tool":"codex","tier":"auto","localModel":{}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        base::JsonNode node = base::JsonReader::parse(c.input);
        if (c.expected) {
            EXPECT_EQ(NewSessionChoice::decode(node), *c.expected);
        } else {
            EXPECT_THROW(NewSessionChoice::decode(node), base::JsonError);
        }
    }
}

TEST(NewSessionChoice, WritesRequiredKeysAlwaysAndOptionalOnesWhenPresent) {
    NewSessionChoice choice("codex", "auto");
    EXPECT_EQ(base::JsonWriter::write(choice.encode(), {.sortedKeys = true}),
              R"({"tier":"auto","tool":"codex"})");
    choice.customProviderID = "p";
    choice.effort = "low";
    choice.localModel = "m";
    base::JsonWriter writer({.sortedKeys = true});
    choice.encode(writer);
    EXPECT_EQ(
        writer.text(),
        R"({"customProviderID":"p","effort":"low","localModel":"m","tier":"auto","tool":"codex"})");
    EXPECT_EQ(NewSessionChoice::decode(choice.encode()), choice);
    EXPECT_NE(choice, NewSessionChoice("codex", "auto"));
}

}  // namespace
}  // namespace velto::core
