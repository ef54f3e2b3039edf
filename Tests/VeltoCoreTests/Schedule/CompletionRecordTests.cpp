#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Schedule/TodayTestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Schedule/CompletionRecord.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using todaytest::utc;

// The record decoded from its bytes fed `piece` bytes at a time.
std::expected<CompletionRecord, std::string> streamed(std::string_view bytes, std::size_t piece) {
    CompletionRecordDecoder decoder;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        decoder.feed(bytes.substr(at, piece));
    }
    return decoder.finish();
}

bool sameOutcome(const std::expected<CompletionRecord, std::string>& a,
                 const std::expected<CompletionRecord, std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

struct DecodeCase {
    const char* json;
    bool decodes;
    std::optional<base::Instant> completion;
};

TEST(CompletionRecord, DecodesStatusAndBothDateForms) {
    const base::Instant referenceEpoch = utc("2001-01-01T00:00:00Z");
    const std::vector<DecodeCase> cases = {
        // Records as the conversation log store writes them.
        {R"({"status":"done","updatedAt":"2025-03-01T10:00:00Z"})", true,
         utc("2025-03-01T10:00:00Z")},
        {R"({"status":"failed","updatedAt":"2025-03-01T11:00:00Z"})", true, std::nullopt},
        {R"({"status":"waiting","updatedAt":"2025-03-01T11:00:00Z"})", true, std::nullopt},
        {R"({"status":"doing","updatedAt":"2025-03-01T11:00:00Z"})", true, std::nullopt},
        // The status is compared exactly.
        {R"({"status":"Done","updatedAt":"2025-03-01T11:00:00Z"})", true, std::nullopt},
        {R"({"status":"DONE","completedAt":"2025-03-01T11:00:00Z"})", true, std::nullopt},
        // Without a status only "completedAt" counts.
        {R"({"completedAt":"2025-03-01T12:00:00Z"})", true, utc("2025-03-01T12:00:00Z")},
        {R"({"updatedAt":"2025-03-01T12:00:00Z"})", true, std::nullopt},
        {R"({"status":null,"completedAt":"2025-03-01T12:00:00Z"})", true,
         utc("2025-03-01T12:00:00Z")},
        // "done" prefers "completedAt" over "updatedAt", even an earlier one.
        {R"({"status":"done","completedAt":"2025-03-01T09:00:00Z",)"
         R"("updatedAt":"2025-03-01T13:00:00Z"})",
         true, utc("2025-03-01T09:00:00Z")},
        {R"({"status":"done","completedAt":null,"updatedAt":"2025-03-01T13:00:00Z"})", true,
         utc("2025-03-01T13:00:00Z")},
        {R"({"status":"done","updatedAt":null})", true, std::nullopt},
        {R"({"status":"done"})", true, std::nullopt},
        {R"({})", true, std::nullopt},
        // Numbers are seconds since 2001-01-01 00:00:00 UTC.
        {R"({"status":"done","updatedAt":0})", true, referenceEpoch},
        {R"({"status":"done","updatedAt":12.5})", true, referenceEpoch + 12500ms},
        {R"({"status":"done","updatedAt":-1})", true, referenceEpoch - 1s},
        {R"({"status":"done","updatedAt":1e400})", false, std::nullopt},
        // ISO 8601 with and without fractional seconds, "Z" or an offset with a colon.
        {R"({"status":"done","updatedAt":"2025-03-01T09:00:00.250Z"})", true,
         utc("2025-03-01T09:00:00Z") + 250ms},
        {R"({"status":"done","updatedAt":"2025-03-01T09:00:00+08:00"})", true,
         utc("2025-03-01T01:00:00Z")},
        {R"({"status":"done","updatedAt":"2025-03-01T09:00:00.5-05:30"})", true,
         utc("2025-03-01T14:30:00.5Z")},
        {R"({"status":"done","updatedAt":"2025-03-01 09:00"})", false, std::nullopt},
        {R"({"status":"done","updatedAt":"2025-03-01T09:00:00"})", false, std::nullopt},
        {R"({"status":"done","updatedAt":"2025-03-01T09:00:00+0800"})", false, std::nullopt},
        {R"({"status":"done","updatedAt":""})", false, std::nullopt},
        // A present key of the wrong type spoils the record, even one that would not count.
        {R"({"status":"done","updatedAt":true})", false, std::nullopt},
        {R"({"status":"done","updatedAt":[]})", false, std::nullopt},
        {R"({"status":"done","updatedAt":{}})", false, std::nullopt},
        {R"({"status":"failed","completedAt":[1]})", false, std::nullopt},
        {R"({"status":1,"updatedAt":"2025-03-01T09:00:00Z"})", false, std::nullopt},
        {R"({"status":["done"]})", false, std::nullopt},
        // The record itself must be an object.
        {R"([])", false, std::nullopt},
        {R"("done")", false, std::nullopt},
        {R"(null)", false, std::nullopt},
        // Other keys of any type are ignored.
        {R"({"status":"done","updatedAt":"2025-03-01T10:00:00Z","usage":{"in":[1,2]},)"
         R"("completed":false})",
         true, utc("2025-03-01T10:00:00Z")},
    };
    for (const auto& c : cases) {
        const auto node = base::JsonReader::parse(c.json);
        const auto record = CompletionRecord::decode(node);
        ASSERT_EQ(record.has_value(), c.decodes) << c.json;
        if (record) {
            EXPECT_EQ(record->completion(), c.completion) << c.json;
        }
        // Decoding the bytes as they stream in gives the same, however they are cut.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::string_view(c.json).size()}) {
            EXPECT_TRUE(sameOutcome(streamed(c.json, piece), record))
                << c.json << " in pieces of " << piece;
        }
    }
}

// The streamed text is checked as strictly as the JSON reader checks a document, while
// only the three top-level members are kept.
TEST(CompletionRecordDecoder, ChecksTheWholeTextAsTheJsonReaderDoes) {
    const std::string done = R"("status":"done","updatedAt":"2025-03-01T10:00:00Z")";
    const std::string deep = std::string(511, '[') + std::string(511, ']');
    const std::string tooDeep = std::string(512, '[') + std::string(512, ']');
    const std::string cases[] = {
        "{" + done + "}",
        "\xEF\xBB\xBF {" + done + "} \n",
        "{" + done + ",}",
        "{" + done + "} x",
        "{" + done + "}{}",
        "{" + done + R"(,"n":01})",
        "{" + done + R"(,"n":1.})",
        "{" + done + R"(,"n":-})",
        "{" + done + R"(,"n":1e+5,"m":-0.5E-3,"z":0})",
        "{" + done + R"(,"n":tru})",
        "{" + done + R"(,"n":nul})",
        "{" + done + R"(,"s":"a\qb"})",
        "{" + done + R"(,"s":"a\u00e9\ud83d\ude00"})",
        "{" + done + R"(,"s":"\ud83d"})",
        "{" + done + R"(,"s":"\ude00"})",
        "{" + done + R"(,"s":"\ud83d\n"})",
        "{" + done + ",\"s\":\"tab\there\"}",
        "{" + done + ",\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
        "{" + done + ",\"s\":\"\xC0\xAF\"}",
        "{" + done + ",\"s\":\"\xED\xA0\x80\"}",
        "{" + done + ",\"s\":\"\xF4\x90\x80\x80\"}",
        "{" + done + ",\"s\":\"\xE2\x82\"}",
        "{" + done + ",\"x\":" + deep + "}",
        "{" + done + ",\"x\":" + tooDeep + "}",
        "{" + done + R"(,"x":[1,2,],"y":0})",
        "{" + done + R"(,"x":{"a" 1}})",
        "{" + done + R"(,"x":{"a":1,}})",
        "{" + done + R"(,"x":[{"status":"failed"}]})",
        "{" + done,
        "{" + done + R"(,"s":"open)",
        "",
        "   ",
        "[]",
        R"("done")",
        "{\"status\":\"done\",\"updatedAt\":0}",
    };
    for (const std::string& text : cases) {
        std::expected<CompletionRecord, std::string> expected = std::unexpected("");
        try {
            expected = CompletionRecord::decode(base::JsonReader::parse(text));
        } catch (const base::JsonError&) {
        }
        EXPECT_TRUE(sameOutcome(streamed(text, 1), expected)) << text;
        EXPECT_TRUE(sameOutcome(streamed(text, text.size() + 1), expected)) << text;
    }
}

TEST(CompletionRecordDecoder, KeepsOnlyTheTopLevelMembers) {
    struct Case {
        std::string json;
        std::optional<base::Instant> completion;
    };
    const Case cases[] = {
        // A key named twice counts with its last value, also past a wrong type.
        {R"({"status":"failed","updatedAt":"2025-03-01T10:00:00Z","status":"done"})",
         utc("2025-03-01T10:00:00Z")},
        {R"({"status":1,"status":"done","updatedAt":"2025-03-01T10:00:00Z"})",
         utc("2025-03-01T10:00:00Z")},
        // Keys and values spelled with escapes.
        {R"({"st\u0061tus":"d\u006fne","updatedAt":"2025-03-01T10:00:00Z"})",
         utc("2025-03-01T10:00:00Z")},
        // Members of nested objects are not the record's.
        {R"({"updatedAt":"2025-03-01T10:00:00Z","x":{"status":"failed"},"status":"done"})",
         utc("2025-03-01T10:00:00Z")},
        {R"({"x":{"status":"done","updatedAt":"2025-03-01T10:00:00Z"}})", std::nullopt},
        // A status too long to keep is still a status that is not "done".
        {R"({"status":")" + std::string(100'000, 'd') +
             R"(","completedAt":"2025-03-01T10:00:00Z"})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto record = streamed(c.json, 4096);
        ASSERT_TRUE(record.has_value()) << c.json.substr(0, 80) << ": " << record.error();
        EXPECT_EQ(record->completion(), c.completion) << c.json.substr(0, 80);
    }

    // Kept members too long to be a date, or a container, spoil the record.
    const std::string spoiled[] = {
        R"({"status":"done","updatedAt":")" + std::string(100'000, '2') + R"("})",
        R"({"status":"done","updatedAt":)" + std::string(100'000, '1') + "}",
        R"({"status":"done","updatedAt":{"at":"2025-03-01T10:00:00Z"}})",
    };
    for (const std::string& text : spoiled) {
        EXPECT_FALSE(streamed(text, 4096).has_value()) << text.substr(0, 40);
    }
}

TEST(CompletionRecord, ANonIsoDateSaysSo) {
    const auto record = CompletionRecord::decode(
        base::JsonReader::parse(R"({"status":"done","updatedAt":"2025-03-01 09:00"})"));
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), "日期不是 ISO 8601");
}

}  // namespace
}  // namespace velto::core
