#include "VeltoBase/Json/JsonWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonReader.hpp"

namespace velto::base {
namespace {

JsonNode sample() {
    return JsonReader::parse(
        R"({"name":"a/b","list":[1,2.50,{"z":true,"a":null}],"empty":[],"none":{},)"
        R"("nested":{"b":[[]],"a":{}},"n":-0})");
}

TEST(JsonWriter, ByteExactForms) {
    struct Case {
        JsonWriteOptions options;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{},
         R"({"name":"a/b","list":[1,2.50,{"z":true,"a":null}],"empty":[],"none":{},)"
         R"("nested":{"b":[[]],"a":{}},"n":-0})"},
        {{.sortedKeys = true},
         R"({"empty":[],"list":[1,2.50,{"a":null,"z":true}],"n":-0,"name":"a/b",)"
         R"("nested":{"a":{},"b":[[]]},"none":{}})"},
        {{.sortedKeys = true, .escapeSlashes = true},
         R"({"empty":[],"list":[1,2.50,{"a":null,"z":true}],"n":-0,"name":"a\/b",)"
         R"("nested":{"a":{},"b":[[]]},"none":{}})"},
        {{.pretty = true},
         "{\n"
         "  \"name\" : \"a/b\",\n"
         "  \"list\" : [\n"
         "    1,\n"
         "    2.50,\n"
         "    {\n"
         "      \"z\" : true,\n"
         "      \"a\" : null\n"
         "    }\n"
         "  ],\n"
         "  \"empty\" : [],\n"
         "  \"none\" : {},\n"
         "  \"nested\" : {\n"
         "    \"b\" : [\n"
         "      []\n"
         "    ],\n"
         "    \"a\" : {}\n"
         "  },\n"
         "  \"n\" : -0\n"
         "}"},
        {{.pretty = true, .sortedKeys = true, .escapeSlashes = true},
         "{\n"
         "  \"empty\" : [],\n"
         "  \"list\" : [\n"
         "    1,\n"
         "    2.50,\n"
         "    {\n"
         "      \"a\" : null,\n"
         "      \"z\" : true\n"
         "    }\n"
         "  ],\n"
         "  \"n\" : -0,\n"
         "  \"name\" : \"a\\/b\",\n"
         "  \"nested\" : {\n"
         "    \"a\" : {},\n"
         "    \"b\" : [\n"
         "      []\n"
         "    ]\n"
         "  },\n"
         "  \"none\" : {}\n"
         "}"},
    };
    const JsonNode value = sample();
    for (const Case& c : cases) {
        EXPECT_EQ(JsonWriter::write(value, c.options), c.expected);
        // Streaming the same members in a different order gives the same bytes when sorted.
        EXPECT_EQ(JsonReader::parse(c.expected), value);
    }
}

TEST(JsonWriter, MetaRecordAtItsDefaults) {
    JsonObject meta;
    meta.set("input", nullptr);
    meta.set("hidden", false);
    meta.set("order", JsonNode::Array{});
    meta.set("demo", false);
    meta.set("interactive", "pages/index.html");
    std::string text =
        JsonWriter::write(meta, {.pretty = true, .sortedKeys = true, .escapeSlashes = true});
    text += '\n';
    EXPECT_EQ(text,
              "{\n"
              "  \"demo\" : false,\n"
              "  \"hidden\" : false,\n"
              "  \"input\" : null,\n"
              "  \"interactive\" : \"pages\\/index.html\",\n"
              "  \"order\" : []\n"
              "}\n");
}

TEST(JsonWriter, Scalars) {
    const std::vector<std::pair<JsonNode, std::string>> cases = {
        {JsonNode(), "null"},
        {JsonNode(true), "true"},
        {JsonNode(false), "false"},
        {JsonNode(42), "42"},
        {JsonNode(-7LL), "-7"},
        {JsonNode(18446744073709551615ULL), "18446744073709551615"},
        {JsonNode(*Decimal::parse("1.50")), "1.5"},
        {JsonNode(""), "\"\""},
        {JsonNode("中文 é"), "\"中文 é\""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(JsonWriter::write(value), expected);
        EXPECT_EQ(JsonWriter::write(value, {.pretty = true}), expected);
    }
}

TEST(JsonWriter, StringEscapes) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls.push_back(static_cast<char>(c));
    EXPECT_EQ(JsonWriter::write(JsonNode(controls)),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
              "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
              "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
    EXPECT_EQ(JsonWriter::write(JsonNode("q\"b\\s/d\x7f")), "\"q\\\"b\\\\s/d\x7f\"");
    EXPECT_EQ(JsonWriter::write(JsonNode("q\"b\\s/d"), {.escapeSlashes = true}),
              "\"q\\\"b\\\\s\\/d\"");
    // Non-ASCII stays raw UTF-8, including U+2028 and emoji.
    EXPECT_EQ(JsonWriter::write(JsonNode("é\xE2\x80\xA8😀")), "\"é\xE2\x80\xA8😀\"");
    // Keys are escaped the same way.
    JsonObject object;
    object.set("a/\n", 1);
    EXPECT_EQ(JsonWriter::write(object, {.escapeSlashes = true}), "{\"a\\/\\n\":1}");
    // Everything written reads back to the same string.
    std::string all;
    for (int c = 1; c < 0x80; ++c)
        all.push_back(static_cast<char>(c));
    all += "é中😀";
    for (bool slashes : {false, true}) {
        EXPECT_EQ(JsonReader::parse(JsonWriter::write(JsonNode(all), {.escapeSlashes = slashes}))
                      .asString(),
                  all);
    }
}

// Every byte to escape is escaped wherever it stands, in strings and keys of every length
// up to a few words, and no byte next to it is.
TEST(JsonWriter, EscapesAtEveryPlaceOfStringsOfEveryLength) {
    const auto reference = [](const std::string& text, bool slashes) {
        std::string out = "\"";
        for (const char c : text) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '/':
                    out += slashes ? "\\/" : "/";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        constexpr char kHex[] = "0123456789abcdef";
                        out += "\\u00";
                        out += kHex[static_cast<unsigned char>(c) >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += c;
                    }
            }
        }
        return out + "\"";
    };
    // Bytes next to those escaped that must stay as they are come too: space (the first
    // byte after the control characters), DEL and UTF-8 beyond ASCII.
    const std::vector<std::string> inserts = {"\"",   "\\", "/",    "\n", std::string(1, '\0'),
                                              "\x1f", " ",  "\x7f", "é",  "\"\\"};
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& insert : inserts) {
                const std::string text =
                    std::string(at, 'a') + insert + std::string(length - at, 'b');
                for (const bool slashes : {false, true}) {
                    const JsonWriteOptions options{.escapeSlashes = slashes};
                    EXPECT_EQ(JsonWriter::write(JsonNode(text), options), reference(text, slashes))
                        << length << " " << at;
                    JsonObject object;
                    object.set(text, 1);
                    EXPECT_EQ(JsonWriter::write(object, options),
                              "{" + reference(text, slashes) + ":1}")
                        << length << " " << at;
                }
            }
        }
    }
}

TEST(JsonWriter, InvalidUtf8IsRefused) {
    JsonWriter writer;
    writer.beginArray();
    writer.string("ok");
    try {
        writer.string("bad \xC0\xAF");
        ADD_FAILURE() << "no error";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), JsonError::Kind::invalidUtf8);
        EXPECT_EQ(error.offset(), 4u);
    }
    EXPECT_EQ(writer.text(), "[\"ok\"");
    EXPECT_THROW(JsonWriter::write(JsonNode("\xED\xA0\x80")), JsonError);
    JsonObject badKey;
    badKey.set("\xFF", 1);
    EXPECT_THROW(JsonWriter::write(badKey), JsonError);
}

TEST(JsonWriter, KeysSortByCodePoint) {
    JsonObject object;
    for (const char* key : {"b", "é", "a", "B", "aa", "", "_", "1", "中", "a b"})
        object.set(key, 0);
    EXPECT_EQ(JsonWriter::write(object, {.sortedKeys = true}),
              R"({"":0,"1":0,"B":0,"_":0,"a":0,"a b":0,"aa":0,"b":0,"é":0,"中":0})");
}

TEST(JsonWriter, StreamingSortsMembersWrittenInAnyOrder) {
    for (bool pretty : {false, true}) {
        const JsonWriteOptions options{.pretty = pretty, .sortedKeys = true};
        JsonWriter writer(options);
        writer.beginObject();
        writer.key("zeta");
        writer.beginArray();
        writer.beginObject();
        writer.key("y");
        writer.number(2);
        writer.key("x");
        writer.string("a/b");
        writer.endObject();
        writer.number(1.5);
        writer.endArray();
        writer.key("alpha");
        writer.beginObject();
        writer.key("d");
        writer.null();
        writer.key("c");
        writer.beginObject();
        writer.endObject();
        writer.endObject();
        writer.key("mid");
        writer.boolean(true);
        writer.endObject();
        ASSERT_TRUE(writer.isComplete());
        const std::string text = writer.take();
        const JsonNode expected = JsonReader::parse(
            R"({"zeta":[{"y":2,"x":"a/b"},1.5],"alpha":{"d":null,"c":{}},"mid":true})");
        EXPECT_EQ(text, JsonWriter::write(expected, options));
        EXPECT_FALSE(writer.isComplete());
    }
}

TEST(JsonWriter, MembersWrittenInOrderStayAndRepeatsAreStillRefused) {
    JsonWriter writer(JsonWriteOptions{.sortedKeys = true});
    writer.beginObject();
    writer.key("a");
    writer.beginObject();
    writer.key("x");
    writer.number(1);
    writer.key("y");
    writer.number(2);
    writer.endObject();
    writer.key("b");
    writer.string("t");
    writer.endObject();
    EXPECT_EQ(writer.take(), R"({"a":{"x":1,"y":2},"b":"t"})");

    JsonWriter repeated(JsonWriteOptions{.sortedKeys = true});
    repeated.beginObject();
    repeated.key("a");
    repeated.number(1);
    repeated.key("a");
    repeated.number(2);
    try {
        repeated.endObject();
        ADD_FAILURE();
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), JsonError::Kind::duplicateKey);
    }
}

TEST(JsonWriter, LongStringsAreEscapedAcrossPieces) {
    // Escapes on both sides of every 4 KiB boundary, and a string many pieces long.
    std::string text;
    std::string expected = "\"";
    for (int i = 0; i < 3 * 4096 + 10; ++i) {
        const char c = i % 4096 == 4095 ? '/' : i % 4096 == 0 ? '\x01' : i % 7 == 0 ? '"' : 'x';
        text.push_back(c);
        expected += c == '/' ? "\\/" : c == '\x01' ? "\\u0001" : c == '"' ? "\\\"" : "x";
    }
    expected += "\"";
    EXPECT_EQ(JsonWriter::write(JsonNode(text), {.escapeSlashes = true}), expected);
    EXPECT_EQ(JsonReader::parse(expected).asString(), text);
}

TEST(JsonWriter, StreamingWithoutSortingKeepsWriteOrder) {
    JsonWriter writer;
    writer.beginObject();
    writer.key("b");
    writer.number(std::uint8_t{7});
    writer.key("a");
    writer.node(JsonReader::parse(R"({"y":1,"x":[true]})"));
    writer.endObject();
    EXPECT_EQ(writer.take(), R"({"b":7,"a":{"y":1,"x":[true]}})");
}

TEST(JsonWriter, Numbers) {
    JsonWriter writer;
    writer.beginArray();
    writer.number(0.1);
    writer.number(1e30);
    writer.number(-0.0);
    writer.number(100.0);
    writer.number(std::numeric_limits<std::int64_t>::min());
    writer.number(*JsonNumber::fromText("1E400"));
    writer.endArray();
    const std::string text = writer.take();
    EXPECT_EQ(text, "[0.1,1e+30,-0,100,-9223372036854775808,1E400]");
    EXPECT_NO_THROW(JsonReader::parse(text));

    JsonWriter bad;
    EXPECT_THROW(bad.number(std::nan("")), JsonError);
    EXPECT_THROW(bad.number(std::numeric_limits<double>::infinity()), JsonError);
}

TEST(JsonWriter, Misuse) {
    {
        JsonWriter writer;
        writer.beginObject();
        EXPECT_THROW(writer.number(1), std::logic_error);
        EXPECT_THROW(writer.endArray(), std::logic_error);
        writer.key("a");
        EXPECT_THROW(writer.key("b"), std::logic_error);
        EXPECT_THROW(writer.endObject(), std::logic_error);
        EXPECT_THROW(writer.take(), std::logic_error);
    }
    {
        JsonWriter writer;
        writer.null();
        EXPECT_THROW(writer.null(), std::logic_error);
        EXPECT_THROW(writer.key("x"), std::logic_error);
    }
    {
        JsonWriter writer({.sortedKeys = true});
        writer.beginObject();
        writer.key("a");
        writer.number(1);
        writer.key("a");
        writer.number(2);
        EXPECT_THROW(writer.endObject(), JsonError);
        writer.reset();
        writer.number(3);
        EXPECT_EQ(writer.take(), "3");
    }
}

TEST(JsonWriter, RoundTripOfADeepTree) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "[{\"k\":";
    text += "\"leaf\"";
    for (int i = 0; i < 200; ++i)
        text += "}]";
    const JsonNode value = JsonReader::parse(text);
    EXPECT_EQ(JsonWriter::write(value), text);
    EXPECT_EQ(JsonReader::parse(JsonWriter::write(value, {.pretty = true, .sortedKeys = true})),
              value);
}

}  // namespace
}  // namespace velto::base
