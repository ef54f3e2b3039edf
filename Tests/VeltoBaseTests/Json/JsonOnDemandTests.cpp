#include "VeltoBase/Json/JsonOnDemand.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::base {
namespace {

using Kind = JsonError::Kind;
using Value = JsonOnDemand::Value;

// Every value read through the layer, written back: the same text as the reader's tree
// gives, repeated keys left as they stand.
std::string walk(JsonOnDemand& json, Value& value, std::size_t depth) {
    switch (json.kind(value)) {
        case JsonOnDemand::Kind::object: {
            std::string out = "{";
            json.forEachMember(value, depth, [&](std::string_view key, Value& member) {
                if (out.size() > 1) out += ",";
                out += JsonWriter::write(JsonNode(key)) + ":" + walk(json, member, depth + 1);
            });
            return out + "}";
        }
        case JsonOnDemand::Kind::array: {
            std::string out = "[";
            json.forEachElement(value, depth, [&](Value& element) {
                if (out.size() > 1) out += ",";
                out += walk(json, element, depth + 1);
            });
            return out + "]";
        }
        case JsonOnDemand::Kind::string:
            return JsonWriter::write(JsonNode(json.string(value)));
        case JsonOnDemand::Kind::number:
            return std::string(json.number(value));
        case JsonOnDemand::Kind::boolean:
            return json.boolean(value) ? "true" : "false";
        case JsonOnDemand::Kind::null:
            EXPECT_TRUE(json.isNull(value));
            return "null";
    }
    return "?";
}

JsonError failure(const std::function<void()>& read) {
    try {
        read();
    } catch (const JsonError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return JsonError(Kind::syntax, "none");
}

TEST(JsonOnDemand, ValuesAreWhatTheReaderMakesOfThem) {
    const std::vector<std::string> texts = {
        R"({"a":[1.10,-0,1e400,123456789012345678901234567890],"b":"x\"y\\z\/\u00e9\ud83d\ude00"})",
        "\xEF\xBB\xBF [ true , false , null , {} , [] , \"\" ]\n",
        R"({"na\u006de":"a string longer than sixty-four bytes, so that it is scanned in full \n"})",
        R"({"k":"plain string longer than sixty-four bytes, with no escape in it at all, none"})",
    };
    JsonOnDemand json;
    for (const std::string& text : texts) {
        std::string walked;
        json.read(text, [&](Value& root) { walked = walk(json, root, 0); });
        EXPECT_EQ(walked, JsonWriter::write(JsonReader::parse(text))) << text;
        // Taken whole as a node, and read in place from padded text.
        JsonNode node;
        std::string padded = text;
        padded.reserve(text.size() + JsonOnDemand::kPadding);
        json.readInPlace(padded, padded.capacity(),
                         [&](Value& root) { node = json.node(root, 0); });
        EXPECT_EQ(node, JsonReader::parse(text)) << text;
    }
}

TEST(JsonOnDemand, FailsAsTheReaderDoes) {
    const JsonReadOptions options{.maxDepth = 4, .maxBytes = 64};
    JsonOnDemand json(options);
    auto readAll = [&](const std::string& text) {
        return failure([&] { json.read(text, [&](Value& root) { walk(json, root, 0); }); });
    };
    struct Case {
        std::string text;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"[[[[[1]]]]]", Kind::depthLimit},
        {"[1] 2", Kind::trailingContent},
        {"[01]", Kind::invalidNumber},
        {"[\"\\x\"]", Kind::invalidString},
        {"[\"\xFF\"]", Kind::invalidUtf8},
        {"[tru]", Kind::syntax},
        {"1", Kind::typeMismatch},
        {std::string(65, ' ') + "[]", Kind::sizeLimit},
        {"[1,]", Kind::syntax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readAll(c.text).kind(), c.kind) << c.text;
        // A scalar at the top level is the one text the reader takes and this layer not.
        if (c.text == "1") continue;
        EXPECT_EQ(readAll(c.text).kind(),
                  failure([&] { JsonReader::parse(c.text, options); }).kind())
            << c.text;
    }
    // Asking for one kind where the text has another.
    EXPECT_EQ(failure([&] {
                  json.read("[1]", [&](Value& root) {
                      json.forEachElement(root, 0, [&](Value& item) { json.string(item); });
                  });
              }).kind(),
              Kind::typeMismatch);
    // The depth a caller gives counts: a node there may hold fewer levels.
    EXPECT_EQ(
        failure([&] { json.read("[[[1]]]", [&](Value& root) { json.node(root, 2); }); }).kind(),
        Kind::depthLimit);
}

TEST(JsonOnDemand, ReadingInPlaceNeedsPadding) {
    JsonOnDemand json;
    const std::string text = "[1]";
    EXPECT_THROW(json.readInPlace(text, text.size(), [](Value&) {}), std::invalid_argument);
}

}  // namespace
}  // namespace velto::base
