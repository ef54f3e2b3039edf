#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Schedule/TodayTestSupport.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Schedule/TodayBoardReader.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using todaytest::utc;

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
