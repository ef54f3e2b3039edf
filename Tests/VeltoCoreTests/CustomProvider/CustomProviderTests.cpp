#include <gtest/gtest.h>

#include <string>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/CustomProvider/CustomProvider.hpp"

namespace velto::core {
namespace {

CustomProvider parse(const std::string& text) {
    return CustomProvider::decode(base::JsonReader::parse(text));
}

TEST(CustomProvider, ReadsEveryFieldAndIgnoresUnknownKeys) {
    CustomProvider provider =
        parse(R"({"id":"p1","name":"本地","baseURL":"https://api.example.com/v1","model":"m",)"
              R"("format":"anthropic","apiKey":"secret"})");
    EXPECT_EQ(provider.id, "p1");
    EXPECT_EQ(provider.name, "本地");
    EXPECT_EQ(provider.baseURL, "https://api.example.com/v1");
    EXPECT_EQ(provider.model, "m");
    EXPECT_EQ(provider.format, CustomProvider::Format::anthropic);

    CustomProvider noModel =
        parse(R"({"id":"p2","name":"n","baseURL":"http://localhost:11434","format":"openAI"})");
    EXPECT_FALSE(noModel.model);
    EXPECT_EQ(noModel.format, CustomProvider::Format::openAI);
}

TEST(CustomProvider, WritesInItsFormLeavingOutAnAbsentModel) {
    CustomProvider provider("p", "n", "https://h/v1", std::nullopt, CustomProvider::Format::openAI);
    EXPECT_EQ(base::JsonWriter::write(provider.encode(), {.sortedKeys = true}),
              R"({"baseURL":"https://h/v1","format":"openAI","id":"p","name":"n"})");
    provider.model = "gpt";
    base::JsonWriter writer({.sortedKeys = true});
    provider.encode(writer);
    EXPECT_EQ(writer.text(),
              R"({"baseURL":"https://h/v1","format":"openAI","id":"p","model":"gpt","name":"n"})");
    EXPECT_EQ(CustomProvider::decode(provider.encode()), provider);
}

TEST(CustomProvider, RefusesMalformedEntries) {
    const char* cases[] = {
        R"([])",
        R"({"name":"n","baseURL":"https://h","format":"openAI"})",
        R"({"id":1,"name":"n","baseURL":"https://h","format":"openAI"})",
        R"({"id":"p","baseURL":"https://h","format":"openAI"})",
        R"({"id":"p","name":"n","format":"openAI"})",
        R"({"id":"p","name":"n","baseURL":null,"format":"openAI"})",
        R"({"id":"p","name":"n","baseURL":"","format":"openAI"})",
        R"({"id":"p","name":"n","baseURL":"https://h x","format":"openAI"})",
        R"({"id":"p","name":"n","baseURL":"https://h/%zz","format":"openAI"})",
        R"({"id":"p","name":"n","baseURL":"https://h","model":3,"format":"openAI"})",
        R"({"id":"p","name":"n","baseURL":"https://h"})",
        R"({"id":"p","name":"n","baseURL":"https://h","format":"openai"})",
        R"({"id":"p","name":"n","baseURL":"https://h","format":"gemini"})",
    };
    for (const char* text : cases) {
        EXPECT_THROW(parse(text), base::JsonError) << text;
    }
}

TEST(CustomProvider, AcceptsUrlReferences) {
    const char* good[] = {"https://api.example.com/v1", "http://127.0.0.1:8080",
                          "https://h/a%20b?q=1#frag", "https://例子.测试/v1", "relative/path"};
    for (const char* text : good)
        EXPECT_TRUE(CustomProvider::isURLString(text)) << text;
    const char* bad[] = {"",      " https://h",   "https://h\n", "https://h/{x}",
                         "a#b#c", "https://h/%4", "https://h/\\"};
    for (const char* text : bad)
        EXPECT_FALSE(CustomProvider::isURLString(text)) << text;
}

TEST(CustomProvider, NeverWritesAnAddressThatWouldNotReadBack) {
    CustomProvider provider;
    provider.id = "p";
    provider.name = "n";
    provider.baseURL = "not a url";
    base::JsonWriter writer;
    EXPECT_THROW(provider.encode(writer), base::JsonError);
    EXPECT_THROW(provider.encode(), base::JsonError);
    EXPECT_THROW(CustomProvider("p", "n", "", std::nullopt, CustomProvider::Format::openAI),
                 base::JsonError);
}

}  // namespace
}  // namespace velto::core
