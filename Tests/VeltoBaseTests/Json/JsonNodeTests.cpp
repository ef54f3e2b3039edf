#include "VeltoBase/Json/JsonNode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <string>
#include <vector>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::base {
namespace {

JsonNode parse(std::string_view text) {
    return JsonReader::parse(text);
}

TEST(JsonNode, EqualityTable) {
    const std::vector<std::pair<std::string, std::string>> equal = {
        {"1", "1.0"},
        {"1", "1e0"},
        {"1.5", "15e-1"},
        {"-0", "0"},
        {"1e400", "10e399"},
        {"123456789012345678901234567890123456789012345",
         "1.23456789012345678901234567890123456789012345e44"},
        {R"({"a":1,"b":[1,2]})", R"({"b":[1.0,2],"a":1})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"null", "null"},
    };
    for (const auto& [a, b] : equal)
        EXPECT_EQ(parse(a), parse(b)) << a << " vs " << b;

    const std::vector<std::pair<std::string, std::string>> different = {
        {"1", "\"1\""},
        {"1", "true"},
        {"0", "false"},
        {"null", "false"},
        {"[]", "{}"},
        {"[1,2]", "[2,1]"},
        {R"({"a":1})", R"({"a":1,"b":null})"},
        {R"({"a":1})", R"({"A":1})"},
        {"1", "1.0000000000000000000000000000000000000000001"},
        {"\"e\xCC\x81\"", "\"\xC3\xA9\""},  // canonical equivalence is the generic value's business
    };
    for (const auto& [a, b] : different)
        EXPECT_NE(parse(a), parse(b)) << a << " vs " << b;

    // Large objects compare by key set too, whatever the order.
    std::string forward = "{", backward = "{";
    for (int i = 0; i < 50; ++i) {
        forward +=
            (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
        backward += (i ? "," : "") + std::string("\"k") + std::to_string(49 - i) +
                    "\":" + std::to_string(49 - i);
    }
    forward += "}";
    backward += "}";
    EXPECT_EQ(parse(forward), parse(backward));
    JsonNode changed = parse(backward);
    *changed.asObject().find("k10") = JsonNode("x");
    EXPECT_NE(parse(forward), changed);
}

TEST(JsonNode, ObjectEditing) {
    JsonObject object;
    object.set("b", 1);
    object.set("a", "x");
    object.set("b", true);  // replaced in place
    EXPECT_EQ(JsonWriter::write(object), R"({"b":true,"a":"x"})");
    EXPECT_TRUE(object.contains("a"));
    EXPECT_TRUE(object.erase("b"));
    EXPECT_FALSE(object.erase("b"));
    EXPECT_EQ(JsonWriter::write(object), R"({"a":"x"})");
    object.valueAt(0) = JsonNode::Array{1, "two", nullptr};
    EXPECT_EQ(JsonWriter::write(object), R"({"a":[1,"two",null]})");

    std::vector<JsonMember> members = {{"x", 1}, {"y", 2}, {"x", 3}};
    EXPECT_EQ(JsonWriter::write(JsonObject::fromMembers(members)), R"({"x":3,"y":2})");
    EXPECT_EQ(JsonWriter::write(JsonObject::fromMembers(members, DuplicateKeys::firstWins)),
              R"({"x":1,"y":2})");
    EXPECT_THROW(JsonObject::fromMembers(members, DuplicateKeys::reject), JsonError);
}

TEST(JsonNode, TypedAccess) {
    const JsonNode value = parse(R"({"s":"text","n":12,"b":true,"a":[],"o":{},"z":null})");
    EXPECT_EQ(value.find("s")->asString(), "text");
    EXPECT_EQ(value.find("n")->asNumber().toInt64(), 12);
    EXPECT_TRUE(value.find("b")->asBoolean());
    EXPECT_EQ(value.find("missing"), nullptr);
    EXPECT_EQ(value.find("s")->find("s"), nullptr);
    EXPECT_EQ(value.find("n")->ifString(), nullptr);
    try {
        (void)value.find("n")->asString();
        ADD_FAILURE() << "no error";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), JsonError::Kind::typeMismatch);
        EXPECT_STREQ(error.what(), "JSON type mismatch: expected string, found number");
    }
    EXPECT_THROW((void)value.find("z")->asObject(), JsonError);
    EXPECT_THROW((void)value.find("a")->asBoolean(), JsonError);
}

TEST(JsonNode, CopiesAreIndependentAndMovesAreCheap) {
    JsonNode original =
        parse(R"({"list":[1,2,3],"text":"a long string that does not fit inline"})");
    JsonNode copy = original;
    copy.asObject().find("list")->asArray().push_back(4);
    EXPECT_EQ(original.find("list")->asArray().size(), 3u);
    EXPECT_EQ(copy.find("list")->asArray().size(), 4u);

    const std::string* text = original.find("text")->ifString();
    const char* data = text->data();
    JsonNode moved = std::move(original);
    EXPECT_EQ(moved.find("text")->ifString()->data(), data);  // no reallocation on move
    static_assert(std::is_nothrow_move_constructible_v<JsonNode>);
}

// Every kind assigned over every kind, by copy and by move, including a node's own
// descendant moved over it.
TEST(JsonNode, AssignmentAcrossKinds) {
    const std::vector<JsonNode> samples = {
        JsonNode(),
        JsonNode(true),
        JsonNode(42),
        JsonNode(*JsonNumber::fromText("1.50")),
        JsonNode("short"),
        JsonNode(std::string(100, 'x')),
        parse(R"([1,"two",[3],{"four":4}])"),
        parse(R"({"a":[1,2],"b":{"c":"a string too long to be kept in place"}})"),
    };
    for (const JsonNode& from : samples) {
        for (const JsonNode& to : samples) {
            JsonNode copied = to;
            copied = from;
            EXPECT_EQ(copied, from);
            JsonNode source = from;
            JsonNode moved = to;
            moved = std::move(source);
            EXPECT_EQ(moved, from);
            JsonNode constructed(std::move(moved));
            EXPECT_EQ(constructed, from);
            JsonNode& self = constructed;
            constructed = std::move(self);
            EXPECT_EQ(constructed, from);
        }
    }
    JsonNode tree = parse(R"([{"keep":["this","subtree"]},2])");
    tree = std::move(tree.asArray()[0]);
    EXPECT_EQ(tree, parse(R"({"keep":["this","subtree"]})"));
    tree = std::move(*tree.asObject().find("keep"));
    EXPECT_EQ(tree, parse(R"(["this","subtree"])"));
    tree = tree.asArray()[1];
    EXPECT_EQ(tree.asString(), "subtree");
}

TEST(JsonNumber, Conversions) {
    EXPECT_EQ(JsonNumber::fromText("1.0")->toInt64(), 1);
    EXPECT_EQ(JsonNumber::fromText("1e2")->toInt64(), 100);
    EXPECT_EQ(JsonNumber::fromText("1.5")->toInt64(), std::nullopt);
    EXPECT_EQ(JsonNumber::fromText("-1")->toUInt64(), std::nullopt);
    EXPECT_EQ(JsonNumber::fromText("18446744073709551615")->toUInt64(), 18446744073709551615ULL);
    EXPECT_EQ(JsonNumber::fromText("1e400")->toInt64(), std::nullopt);
    EXPECT_EQ(JsonNumber::fromText("0.1")->toDouble(), 0.1);
    EXPECT_EQ(JsonNumber::fromText("-1e400")->toDouble(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(JsonNumber::fromText("1e-400")->toDouble(), 0.0);
    EXPECT_EQ(JsonNumber::fromText("1e400")->toDecimal()->toString(), "1e+400");
    EXPECT_FALSE(JsonNumber::fromText("1e99999999999")->toDecimal().has_value());
    EXPECT_EQ(JsonNumber::fromText("01"), std::nullopt);
    EXPECT_EQ(JsonNumber::fromText(" 1"), std::nullopt);
    EXPECT_EQ(JsonNumber::fromDouble(0.1)->text(), "0.1");
    EXPECT_EQ(JsonNumber::fromDouble(std::nan("")), std::nullopt);
    EXPECT_EQ(JsonNumber(std::int64_t{-5}).text(), "-5");
}

}  // namespace
}  // namespace velto::base
