#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Model/JSONValue.hpp"

namespace velto::core {
namespace {

using base::JsonKind;

TEST(JSONValue, ReadsEachJSONTypeAsItsOwnCase) {
    struct Case {
        const char* text;
        JsonKind kind;
    };
    const Case cases[] = {
        {"true", JsonKind::boolean}, {"false", JsonKind::boolean}, {"1", JsonKind::number},
        {"0", JsonKind::number},     {"\"1\"", JsonKind::string},  {"null", JsonKind::null},
        {"[]", JsonKind::array},     {"{}", JsonKind::object},
    };
    for (const Case& c : cases) {
        JSONValue value = JSONValue::decode(c.text);
        EXPECT_EQ(value.kind(), c.kind) << c.text;
        EXPECT_EQ(value.text(), c.text) << "written back";
    }
}

TEST(JSONValue, KeepsExactNumbersAndNullMembersThroughReadAndWrite) {
    JSONValue value = JSONValue::decode(R"({"a":0.1,"b":12345678901234567890123,"c":null})");
    const base::JsonObject& object = value.node().asObject();
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object.find("a")->asNumber().text(), "0.1");
    EXPECT_EQ(object.find("b")->asNumber().text(), "12345678901234567890123");
    ASSERT_NE(object.find("c"), nullptr);
    EXPECT_TRUE(object.find("c")->isNull());
    JSONValue again = JSONValue::decode(value.text());
    EXPECT_EQ(again, value);
    EXPECT_EQ(again.text(), R"({"a":0.1,"b":12345678901234567890123,"c":null})");
}

TEST(JSONValue, EqualityAndHashFollowValuesNotSpelling) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"1", "1.0", true},
        {"1", "1e0", true},
        {"100", "1e2", true},
        {"0", "-0.0", true},
        {"1e400", "10e399", true},
        {"0.1", "0.10", true},
        {"1", "\"1\"", false},
        {"1", "true", false},
        {"1", "2", false},
        {"1e400", "1e401", false},
        {"\"\\u00e9\"", "\"e\\u0301\"", true},  // precomposed and decomposed é
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2.0],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {"[1,2]", "[2,1]", false},
        {R"({"\u00e9":1})", R"({"e\u0301":1})", true},
        {"null", "{}", false},
        {"[]", "{}", false},
    };
    for (const Case& c : cases) {
        JSONValue a = JSONValue::decode(c.a);
        JSONValue b = JSONValue::decode(c.b);
        EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
        if (c.equal) {
            EXPECT_EQ(a.hash(), b.hash()) << c.a << " vs " << c.b;
        }
    }
}

TEST(JSONValue, LargeObjectsCompareRegardlessOfOrder) {
    std::string forward = "{";
    std::string backward = "{";
    for (int i = 0; i < 40; ++i) {
        forward +=
            (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
        backward += (i ? "," : "") + std::string("\"k") + std::to_string(39 - i) +
                    "\":" + std::to_string(39 - i);
    }
    forward += "}";
    backward += "}";
    EXPECT_EQ(JSONValue::decode(forward), JSONValue::decode(backward));
    EXPECT_EQ(JSONValue::decode(forward).hash(), JSONValue::decode(backward).hash());
    std::string changed = backward;
    changed.replace(changed.find("\"k0\":0"), 6, "\"k0\":9");
    EXPECT_NE(JSONValue::decode(forward), JSONValue::decode(changed));
}

TEST(JSONValue, CanonicallyEqualKeysAreOneKey) {
    JSONValue value = JSONValue::decode(R"({"\u00e9":1,"x":2,"e\u0301":3})");
    const base::JsonObject& object = value.node().asObject();
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object.members()[0].key, "\u00e9");
    EXPECT_EQ(object.members()[0].value.asNumber().text(), "3");

    JSONValue built =
        JSONValue::object({{"e\u0301", JSONValue::number(base::Decimal::fromInt64(1))},
                           {"\u00e9", JSONValue::string("two")}});
    ASSERT_EQ(built.node().asObject().size(), 1u);
    EXPECT_EQ(built, JSONValue::decode(R"({"\u00e9":"two"})"));
}

TEST(JSONValue, UsableInHashedSets) {
    std::unordered_set<JSONValue> set;
    set.insert(JSONValue::decode("1"));
    set.insert(JSONValue::decode("1.00"));
    set.insert(JSONValue::decode("\"1\""));
    set.insert(JSONValue::decode("true"));
    EXPECT_EQ(set.size(), 3u);
}

TEST(JSONValue, DeeplyNestedArraysOfObjectsComeBackUnchanged) {
    std::string text;
    const int depth = 150;
    for (int i = 0; i < depth; ++i)
        text += R"([{"level":)" + std::to_string(i) + R"(,"next":)";
    text += "null";
    for (int i = 0; i < depth; ++i)
        text += "}]";
    JSONValue value = JSONValue::decode(text);
    EXPECT_EQ(value.text(), text);
    EXPECT_EQ(JSONValue::decode(value.text()), value);
}

TEST(JSONValue, HostileNestingFailsTheReadInsteadOfTheStack) {
    const std::size_t depth = 100'000;
    std::string text(depth, '[');
    text.append(depth, ']');
    try {
        JSONValue::decode(text);
        FAIL() << "read should fail";
    } catch (const base::JsonError& error) {
        EXPECT_EQ(error.kind(), base::JsonError::Kind::depthLimit);
    }
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i)
        objects += R"({"a":)";
    objects += "1";
    objects.append(depth, '}');
    EXPECT_THROW(JSONValue::decode(objects), base::JsonError);
}

TEST(JSONValue, ArrayBuilderKeepsOrder) {
    JSONValue array =
        JSONValue::array({JSONValue::boolean(true), JSONValue::null(), JSONValue::string("a/b")});
    EXPECT_EQ(array.text(), R"([true,null,"a/b"])");
    EXPECT_EQ(array.text({.escapeSlashes = true}), R"([true,null,"a\/b"])");
}

}  // namespace
}  // namespace velto::core
