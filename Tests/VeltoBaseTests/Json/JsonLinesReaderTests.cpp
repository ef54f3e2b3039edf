#include "VeltoBase/Json/JsonReader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Platform/Errno.hpp"

namespace velto::base {
namespace {

struct Line {
    std::size_t number;
    std::string json;
};

// Every value with its line, and every failure's line, reading on past failures.
std::vector<Line> readAll(JsonLinesReader& reader, std::vector<JsonError>* errors = nullptr) {
    std::vector<Line> lines;
    for (;;) {
        try {
            auto value = reader.next();
            if (!value) break;
            lines.push_back({reader.lineNumber(), JsonWriter::write(*value)});
        } catch (const JsonError& error) {
            if (!errors) throw;
            errors->push_back(error);
        }
    }
    return lines;
}

TEST(JsonLinesReader, ValuesWithLineNumbersBlankLinesSkipped) {
    JsonLinesReader reader("{\"a\":1}\n\n   \r\n{\"type\":\"x\"}\r\n[1,2]\n\t\n\"last\"");
    const std::vector<Line> lines = readAll(reader);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].number, 1u);
    EXPECT_EQ(lines[0].json, "{\"a\":1}");
    EXPECT_EQ(lines[1].number, 4u);
    EXPECT_EQ(lines[1].json, "{\"type\":\"x\"}");
    EXPECT_EQ(lines[2].number, 5u);
    EXPECT_EQ(lines[3].number, 7u);
    EXPECT_EQ(lines[3].json, "\"last\"");
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_FALSE(reader.next().has_value());
    reader.rewind();
    EXPECT_EQ(readAll(reader).size(), 4u);
    EXPECT_EQ(reader.lineNumber(), 7u);
}

TEST(JsonLinesReader, EmptyInputs) {
    JsonLinesReader empty("");
    EXPECT_FALSE(empty.next().has_value());
    JsonLinesReader blank("\n\n \n");
    EXPECT_FALSE(blank.next().has_value());
}

TEST(JsonLinesReader, FailuresNameTheLineAndReadingCanGoOn) {
    const std::string text =
        "{\"ok\":1}\n{\"ok\":2}\n{\"broken\":\n{\"ok\":3} trailing\n{\"ok\":4}\n{\"cut";
    JsonLinesReader reader(text);
    std::vector<JsonError> errors;
    const std::vector<Line> lines = readAll(reader, &errors);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].number, 5u);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].line(), 3u);
    EXPECT_EQ(errors[0].kind(), JsonError::Kind::syntax);
    EXPECT_EQ(errors[1].line(), 4u);
    EXPECT_EQ(errors[1].kind(), JsonError::Kind::trailingContent);
    // Offsets count from the start of the whole text.
    EXPECT_EQ(errors[1].offset(), text.find("trailing"));
    EXPECT_EQ(errors[2].line(), 6u);
    EXPECT_NE(std::string(errors[2].what()).find("line 6"), std::string::npos);
}

TEST(JsonLinesReader, LimitsApplyPerLine) {
    const std::string deep = std::string(10, '[') + std::string(10, ']');
    JsonLinesReader reader("[1]\n" + deep + "\n[1234567890123]\n[2]",
                           {.maxDepth = 9, .maxBytes = 14});
    std::vector<JsonError> errors;
    const std::vector<Line> lines = readAll(reader, &errors);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].number, 4u);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].kind(), JsonError::Kind::sizeLimit);
    EXPECT_EQ(errors[0].line(), 2u);
    EXPECT_EQ(errors[1].kind(), JsonError::Kind::sizeLimit);
    EXPECT_EQ(errors[1].line(), 3u);

    JsonLinesReader depthOnly("[1]\n" + deep, {.maxDepth = 9});
    EXPECT_TRUE(depthOnly.next().has_value());
    try {
        depthOnly.next();
        ADD_FAILURE() << "no error";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), JsonError::Kind::depthLimit);
        EXPECT_EQ(error.line(), 2u);
        EXPECT_EQ(error.offset(), 4u + 9u);
    }
}

}  // namespace
}  // namespace velto::base
