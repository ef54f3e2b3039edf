#include "VeltoBase/Json/JsonReader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Platform/Errno.hpp"

namespace velto::base {
namespace {

using Kind = JsonError::Kind;

JsonError readError(std::string_view text, JsonReadOptions options = {}) {
    try {
        JsonReader::parse(text, options);
    } catch (const JsonError& error) {
        return error;
    }
    ADD_FAILURE() << "no error for: " << text;
    return JsonError(Kind::syntax, "none");
}

std::string compact(const JsonNode& node) {
    return JsonWriter::write(node);
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(JsonReader, KindsOfValues) {
    EXPECT_EQ(JsonReader::parse("true").kind(), JsonKind::boolean);
    EXPECT_EQ(JsonReader::parse("false").asBoolean(), false);
    EXPECT_EQ(JsonReader::parse("1").kind(), JsonKind::number);
    EXPECT_EQ(JsonReader::parse("0").kind(), JsonKind::number);
    EXPECT_EQ(JsonReader::parse("\"1\"").asString(), "1");
    EXPECT_EQ(JsonReader::parse("null").kind(), JsonKind::null);
    EXPECT_TRUE(JsonReader::parse("[]").asArray().empty());
    EXPECT_TRUE(JsonReader::parse("{}").asObject().empty());
    EXPECT_EQ(JsonReader::parse(" \t\r\n{ \"a\" : [ 1 , null ] }\n ").find("a")->asArray().size(),
              2u);
    const JsonNode withNull = JsonReader::parse(R"({"a":null})");
    ASSERT_NE(withNull.find("a"), nullptr);
    EXPECT_TRUE(withNull.find("a")->isNull());
}

TEST(JsonReader, NumbersKeepTheirExactText) {
    const std::vector<std::string> numbers = {
        "1.10",
        "1e400",
        "-0",
        "-0.0",
        "1E+2",
        "1e-999999999999999999999",
        "0.1",
        "123456789012345678901234567890123456789012345678901234567890",
        "3.14159265358979323846264338327950288419716939937510582097494459",
        "-9223372036854775809",
        "18446744073709551616",
        "2.5e-324"};
    for (const std::string& number : numbers) {
        const JsonNode value = JsonReader::parse(number);
        EXPECT_EQ(value.asNumber().text(), number);
        EXPECT_EQ(compact(value), number);
        const std::string inArray = "[" + number + "," + number + "]";
        EXPECT_EQ(compact(JsonReader::parse(inArray)), inArray);
        const std::string inObject = "{\"n\":" + number + "}";
        EXPECT_EQ(compact(JsonReader::parse(inObject)), inObject);
    }
    const JsonNode record = JsonReader::parse(R"({"small":0.1,"big":12345678901234567890123})");
    EXPECT_EQ(record.find("small")->asNumber().toDecimal()->toString(), "0.1");
    EXPECT_EQ(record.find("big")->asNumber().toDecimal()->toString(), "12345678901234567890123");
    EXPECT_EQ(compact(record), R"({"small":0.1,"big":12345678901234567890123})");
}

TEST(JsonReader, StringsAreUnescapedToUtf8) {
    EXPECT_EQ(JsonReader::parse(R"("\"\\\/\b\f\n\r\t")").asString(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(JsonReader::parse(R"("\u00e9\u4e2d\ud83d\ude00")").asString(),
              "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(JsonReader::parse("\"é中😀\"").asString(), "é中😀");
    EXPECT_EQ(JsonReader::parse(R"("a\u0000b")").asString(), std::string("a\0b", 3));
    const JsonNode keyed = JsonReader::parse(R"({"k\u00e9y\n":1})");
    EXPECT_NE(keyed.find("k\xC3\xA9y\n"), nullptr);
}

TEST(JsonReader, LongStringsWithAndWithoutEscapes) {
    std::string plain;
    std::string escaped;
    std::string escapedJson;
    for (int i = 0; i < 200; ++i) {
        plain += "word" + std::to_string(i) + " 中文 ";
        escaped += "line \"" + std::to_string(i) + "\"\n\t/";
        escapedJson += "line \\\"" + std::to_string(i) + "\\\"\\n\\t\\/";
    }
    const std::string text = "{\"a\":\"" + plain + "\",\"b\":[\"" + escapedJson + "\",\"" + plain +
                             "\",1,true],\"c\":\"" + escapedJson + "\",\"d\":null}";
    const JsonNode value = JsonReader::parse(text);
    EXPECT_EQ(value.find("a")->asString(), plain);
    EXPECT_EQ(value.find("b")->asArray()[0].asString(), escaped);
    EXPECT_EQ(value.find("b")->asArray()[1].asString(), plain);
    EXPECT_EQ(value.find("b")->asArray()[3].asBoolean(), true);
    EXPECT_EQ(value.find("c")->asString(), escaped);
    EXPECT_TRUE(value.find("d")->isNull());
    EXPECT_EQ(JsonReader::parse(JsonWriter::write(value)), value);

    // A bad escape deep inside a long string is still found.
    const std::string bad = "[\"" + plain + "\\ud800" + plain + "\"]";
    const JsonError error = readError(bad);
    EXPECT_EQ(error.kind(), Kind::invalidString);
    EXPECT_EQ(error.offset(), 1u);
    EXPECT_EQ(readError("[\"" + plain + "\\q\"]").kind(), Kind::invalidString);
    EXPECT_EQ(readError("[\"" + plain + "\xC0\xAF\"]").kind(), Kind::invalidUtf8);
    EXPECT_EQ(readError("[\"" + plain + "\x01\"]").kind(), Kind::invalidString);
}

// Strings and keys are taken from the input when they hold no escape and unescaped
// otherwise, scanned in blocks or by memchr by their length: every route must give the
// same text, whatever the length, wherever the escape and whatever follows the string.
TEST(JsonReader, StringsAndKeysOfEveryLengthAndEscapePlacement) {
    const std::vector<std::size_t> lengths = {0,  1,  2,  7,  8,  15, 16,  17,  31,  32,
                                              33, 47, 48, 63, 64, 65, 127, 255, 256, 257};
    for (const std::size_t length : lengths) {
        // Multi-byte characters land on block boundaries too.
        std::string plain;
        while (plain.size() < length)
            plain += plain.size() % 7 == 3 ? "é" : plain.size() % 11 == 5 ? "中" : "x";
        std::size_t middle = plain.size() / 2;
        while (middle < plain.size() && (static_cast<unsigned char>(plain[middle]) & 0xC0) == 0x80)
            ++middle;
        for (const std::size_t at : {std::size_t{0}, middle, plain.size()}) {
            const std::string unescaped = plain.substr(0, at) + "\n\"" + plain.substr(at);
            const std::string escaped = plain.substr(0, at) + "\\n\\\"" + plain.substr(at);
            for (const std::string spacing : {"", " \n\t "}) {
                const std::string document = "[\"" + plain + "\"" + spacing + ",\"" + escaped +
                                             "\"" + spacing + ",{\"" + plain + "\"" + spacing +
                                             ":1,\"" + escaped + "\":\"" + plain + "\"" + spacing +
                                             "}" + spacing + "]";
                const JsonNode value = JsonReader::parse(document);
                const auto& array = value.asArray();
                ASSERT_EQ(array.size(), 3u) << document;
                EXPECT_EQ(array[0].asString(), plain) << document;
                EXPECT_EQ(array[1].asString(), unescaped) << document;
                const auto members = array[2].asObject().members();
                ASSERT_EQ(members.size(), 2u) << document;
                EXPECT_EQ(members[0].key, plain) << document;
                EXPECT_EQ(members[1].key, unescaped) << document;
                EXPECT_EQ(members[1].value.asString(), plain) << document;
            }
        }
    }
}

// Which keys repeat is first guessed from a few bytes of each key; the guess may only
// cost time, never miss a repeat. Checked against building the same members by hand.
TEST(JsonReader, RepeatedKeysAreFoundAmongSimilarKeys) {
    const std::vector<std::string> pool = {"",     "a",       "b",     "ab",        "ba",  "aa",
                                           "type", "text",    "tyxe",  "k1",        "k10", "1k",
                                           "é",    "\\u00e9", "x\\ny", "x\\u000ay", "k1 "};
    auto unescape = [](const std::string& key) {
        return JsonReader::parse("\"" + key + "\"").asString();
    };
    std::uint64_t state = 20261217;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33);
    };
    for (int round = 0; round < 300; ++round) {
        const std::size_t count = 1 + next() % 24;
        std::string document = "{";
        std::vector<JsonMember> members;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& key = pool[next() % pool.size()];
            if (i) document += ",";
            document += "\"" + key + "\":" + std::to_string(i);
            members.push_back(JsonMember{unescape(key), JsonNode(static_cast<int>(i))});
        }
        document += "}";
        for (const DuplicateKeys policy :
             {DuplicateKeys::lastWins, DuplicateKeys::firstWins, DuplicateKeys::reject}) {
            std::optional<JsonObject> expected;
            try {
                expected = JsonObject::fromMembers(members, policy);
            } catch (const JsonError&) {
            }
            if (!expected) {
                EXPECT_EQ(readError(document, {.duplicateKeys = policy}).kind(), Kind::duplicateKey)
                    << document;
                continue;
            }
            const JsonNode value = JsonReader::parse(document, {.duplicateKeys = policy});
            // Same members in the same order, not only equal as objects.
            EXPECT_EQ(compact(value), compact(JsonNode(*expected))) << document;
        }
    }
}

TEST(JsonReader, RepeatedKeyErrorsPointAtTheRepeat) {
    const JsonReadOptions reject{.duplicateKeys = DuplicateKeys::reject};
    EXPECT_EQ(readError(R"({"a":1,"b":2,"a":3})", reject).offset(), 13u);
    EXPECT_EQ(readError(R"({"a":1, "\u0061":2})", reject).offset(), 8u);
    EXPECT_EQ(readError(R"([0,{"":1,"":2}])", reject).offset(), 9u);
    EXPECT_EQ(readError("\xEF\xBB\xBF{\"a\":1,\"a\":2}", reject).offset(), 10u);
}

TEST(JsonReader, ObjectMembersKeepTheirOrder) {
    const JsonNode value = JsonReader::parse(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
    std::vector<std::string> keys;
    for (const JsonMember& member : value.asObject())
        keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(compact(value), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(JsonReader, DuplicateKeysFollowThePolicy) {
    const std::string text = R"({"a":1,"b":2,"a":3,"c":4,"a":5})";
    EXPECT_EQ(compact(JsonReader::parse(text)), R"({"a":5,"b":2,"c":4})");
    EXPECT_EQ(compact(JsonReader::parse(text, {.duplicateKeys = DuplicateKeys::firstWins})),
              R"({"a":1,"b":2,"c":4})");
    EXPECT_EQ(readError(text, {.duplicateKeys = DuplicateKeys::reject}).kind(), Kind::duplicateKey);

    // A large object takes the sorting route.
    std::string large = "{";
    for (int i = 0; i < 40; ++i)
        large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    large += "\"k7\":\"again\",\"k39\":\"last\"}";
    const JsonNode lastWins = JsonReader::parse(large);
    EXPECT_EQ(lastWins.asObject().size(), 40u);
    EXPECT_EQ(lastWins.asObject().members()[7].key, "k7");
    EXPECT_EQ(lastWins.find("k7")->asString(), "again");
    EXPECT_EQ(lastWins.find("k39")->asString(), "last");
    const JsonNode firstWins =
        JsonReader::parse(large, {.duplicateKeys = DuplicateKeys::firstWins});
    EXPECT_EQ(firstWins.find("k7")->asNumber().text(), "7");
    EXPECT_EQ(readError(large, {.duplicateKeys = DuplicateKeys::reject}).kind(),
              Kind::duplicateKey);
    // Keys that differ only after unescaping are the same key.
    EXPECT_EQ(readError(R"({"a":1,"\u0061":2})", {.duplicateKeys = DuplicateKeys::reject}).kind(),
              Kind::duplicateKey);
}

TEST(JsonReader, DepthLimit) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":[", "]}"}}) {
        const std::size_t levels = std::string_view(open).size() == 1 ? 1 : 2;
        const std::string ok = nested(512 / levels, open, close);
        const JsonNode deep = JsonReader::parse(ok);
        EXPECT_EQ(compact(deep), ok);
        const std::string tooDeep = nested(512 / levels, open, close, "[]");
        const JsonError error = readError(tooDeep);
        EXPECT_EQ(error.kind(), Kind::depthLimit);
        EXPECT_EQ(error.offset(), 512 * std::string_view(open).size() / levels);
    }
    EXPECT_NO_THROW(JsonReader::parse("[[[1]]]", {.maxDepth = 3}));
    EXPECT_EQ(readError("[[[[1]]]]", {.maxDepth = 3}).kind(), Kind::depthLimit);
    EXPECT_EQ(readError("{\"a\":{\"b\":{\"c\":{}}}}", {.maxDepth = 3}).kind(), Kind::depthLimit);
    EXPECT_NO_THROW(JsonReader::parse("1", {.maxDepth = 0}));
    EXPECT_EQ(readError("[]", {.maxDepth = 0}).kind(), Kind::depthLimit);
}

TEST(JsonReader, HostileNestingFailsWithoutExhaustingTheStack) {
    const std::size_t depth = 100000;
    EXPECT_EQ(readError(nested(depth, "[", "]")).kind(), Kind::depthLimit);
    EXPECT_EQ(readError(std::string(depth, '[')).kind(), Kind::depthLimit);
    EXPECT_EQ(readError(nested(depth, "{\"a\":", "}", "1")).kind(), Kind::depthLimit);
    EXPECT_EQ(readError(nested(depth, "[{\"a\":", "}]", "1")).kind(), Kind::depthLimit);
}

TEST(JsonReader, SizeLimit) {
    EXPECT_NO_THROW(JsonReader::parse("[1,2,3,45]", {.maxBytes = 10}));
    const JsonError error = readError("[1,2,3,4,5]", {.maxBytes = 10});
    EXPECT_EQ(error.kind(), Kind::sizeLimit);
}

TEST(JsonReader, InvalidUtf8IsRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"overlong slash", "\xC0\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF"},
        {"overlong four bytes", "\xF0\x80\x80\xAF"},
        {"encoded high surrogate", "\xED\xA0\x80"},
        {"encoded low surrogate", "\xED\xBF\xBF"},
        {"truncated two bytes", "\xC3"},
        {"truncated three bytes", "\xE4\xB8"},
        {"truncated four bytes", "\xF0\x9F\x98"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"invalid byte", "\xFF"},
        {"lone continuation", "\x80"},
    };
    for (const auto& [name, bytes] : cases) {
        const JsonError inString = readError("[\"" + bytes + "\"]");
        EXPECT_EQ(inString.kind(), Kind::invalidUtf8) << name;
        EXPECT_EQ(inString.offset(), 2u) << name;
        EXPECT_EQ(readError("{\"" + bytes + "\":1}").kind(), Kind::invalidUtf8) << name;
        EXPECT_EQ(readError("\"ok\"" + bytes).kind(), Kind::invalidUtf8) << name;
    }
}

TEST(JsonReader, BadStringsAreRefused) {
    for (std::string_view text :
         {R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800x"])", R"(["\x"])",
          R"(["\u12"])", R"(["\uZZZZ"])", R"("\ud83d")", R"({"\ud800":1})"}) {
        EXPECT_EQ(readError(text).kind(), Kind::invalidString) << text;
    }
    const JsonError control = readError("[\"a\x01\"]");
    EXPECT_EQ(control.kind(), Kind::invalidString);
    EXPECT_EQ(control.offset(), 3u);
    EXPECT_EQ(readError("\"tab\there\"").kind(), Kind::invalidString);
    const JsonError unclosed = readError("[1, \"abc]");
    EXPECT_EQ(unclosed.kind(), Kind::syntax);
    EXPECT_EQ(unclosed.offset(), 4u);
}

TEST(JsonReader, MalformedDocumentsAreRefused) {
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"", Kind::empty},
        {"  \n ", Kind::empty},
        {"[1,]", Kind::syntax},
        {"[,1]", Kind::syntax},
        {"{\"a\":1,}", Kind::syntax},
        {"{\"a\" 1}", Kind::syntax},
        {"{\"a\"}", Kind::syntax},
        {"{\"a\":}", Kind::syntax},
        {"{1:2}", Kind::syntax},
        {"{'a':1}", Kind::syntax},
        {"[1 2]", Kind::syntax},
        {"[true false]", Kind::syntax},
        {"[", Kind::syntax},
        {"]", Kind::syntax},
        {"[[1]", Kind::syntax},
        {"{\"a\":[}", Kind::syntax},
        {"[1,2", Kind::syntax},
        {"truex", Kind::syntax},
        {"nul", Kind::syntax},
        {"[tru]", Kind::syntax},
        {"[nulll]", Kind::syntax},
        {"NaN", Kind::syntax},
        {"[Infinity]", Kind::syntax},
        {"01", Kind::invalidNumber},
        {"[01]", Kind::invalidNumber},
        {"[12a]", Kind::invalidNumber},
        {"[-]", Kind::invalidNumber},
        {"-", Kind::invalidNumber},
        {"[1.]", Kind::invalidNumber},
        {"[1e]", Kind::invalidNumber},
        {"[.5]", Kind::syntax},
        {"[+1]", Kind::syntax},
        {"1 2", Kind::trailingContent},
        {"\"a\" \"b\"", Kind::trailingContent},
        {"true x", Kind::trailingContent},
        {"null null", Kind::trailingContent},
        {"{} {}", Kind::trailingContent},
        {"[] x", Kind::trailingContent},
        {"{\"a\":1}}", Kind::trailingContent},
        {"[1]]", Kind::trailingContent},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(readError(text).kind(), kind) << "'" << text << "'";
    }
    EXPECT_EQ(readError("[1]   x").offset(), 6u);
    EXPECT_EQ(readError("12   x").offset(), 5u);
}

TEST(JsonReader, ByteOrderMarkIsSkipped) {
    EXPECT_EQ(compact(JsonReader::parse("\xEF\xBB\xBF{\"a\":1}")), "{\"a\":1}");
    EXPECT_EQ(compact(JsonReader::parse("\xEF\xBB\xBF 7 ")), "7");
    // Offsets still count from the first byte of the input.
    EXPECT_EQ(readError("\xEF\xBB\xBF[1] x").offset(), 7u);
    EXPECT_EQ(readError("\xEF\xBB\xBF[\"\xC0\xAF\"]").offset(), 5u);
    EXPECT_EQ(readError("\xEF\xBB\xBF").kind(), Kind::empty);
    // Only at the start: elsewhere it is not white space.
    EXPECT_EQ(readError("[1,\xEF\xBB\xBF 2]").kind(), Kind::syntax);
}

TEST(JsonReader, ReaderIsReusableAfterFailures) {
    JsonReader reader;
    EXPECT_THROW(reader.read("[1,[2,{\"a\":[3,"), JsonError);
    EXPECT_THROW(reader.read("{\"a\":[1,2,{\"b\":}]}"), JsonError);
    EXPECT_EQ(compact(reader.read("[1,{\"x\":[2]}]")), "[1,{\"x\":[2]}]");
    EXPECT_EQ(compact(reader.read("\"s\"")), "\"s\"");
}

}  // namespace
}  // namespace velto::base
