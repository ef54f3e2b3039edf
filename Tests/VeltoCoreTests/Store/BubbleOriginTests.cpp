#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;

// `seconds` after 2001-01-01 00:00:00 UTC.
BubbleOrigin::Time since2001(std::chrono::microseconds seconds) {
    return BubbleOrigin::Time(std::chrono::sys_days{std::chrono::January / 1 / 2001}) + seconds;
}

const BubbleOrigin kFull{.folderURL = "/l/白板 A",
                         .name = "白板 A",
                         .lastSeen = since2001(100'500ms),
                         .isOBJContainer = true,
                         .orphanedAt = since2001(200s)};

TEST(BubbleOrigin, TheTwoWrittenForms) {
    EXPECT_EQ(kFull.compactJson(),
              R"({"folderURL":"file:\/\/\/l\/%E7%99%BD%E6%9D%BF%20A\/","isOBJContainer":true,)"
              R"("lastSeen":100.5,"name":"白板 A","orphanedAt":200})");
    EXPECT_EQ(kFull.prettyJson(),
              "{\n"
              "  \"folderURL\" : \"file:\\/\\/\\/l\\/%E7%99%BD%E6%9D%BF%20A\\/\",\n"
              "  \"isOBJContainer\" : true,\n"
              "  \"lastSeen\" : 100.5,\n"
              "  \"name\" : \"白板 A\",\n"
              "  \"orphanedAt\" : 200\n"
              "}\n");
    // Absent fields are left out, never written as null.
    const BubbleOrigin bare{.lastSeen = since2001(7s), .orphanedAt = since2001(7s)};
    EXPECT_EQ(bare.compactJson(), R"({"lastSeen":7,"orphanedAt":7})");
    EXPECT_EQ(bare.prettyJson(), "{\n  \"lastSeen\" : 7,\n  \"orphanedAt\" : 7\n}\n");
    for (const BubbleOrigin& origin : {kFull, bare}) {
        EXPECT_EQ(BubbleOrigin::decode(origin.compactJson()), origin);
        EXPECT_EQ(BubbleOrigin::decode(origin.prettyJson()), origin);
    }
}

// Dates are seconds since 2001 as a floating-point number, not since 1970, not text.
TEST(BubbleOrigin, DatesAreSecondsSince2001) {
    struct Case {
        BubbleOrigin::Time time;
        std::string text;
    };
    const Case cases[] = {
        {since2001(0s), "0"},
        {since2001(86'400s), "86400"},
        {since2001(1'250ms), "1.25"},
        {BubbleOrigin::Time(std::chrono::sys_days{std::chrono::January / 1 / 1970}), "-978307200"},
        {since2001(-1s), "-1"},
    };
    for (const Case& c : cases) {
        const BubbleOrigin origin{.lastSeen = c.time};
        EXPECT_EQ(origin.compactJson(), R"({"lastSeen":)" + c.text + "}");
        EXPECT_EQ(BubbleOrigin::decode(origin.compactJson()).lastSeen, c.time) << c.text;
    }
}

TEST(BubbleOrigin, WhatReadersAccept) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<BubbleOrigin> expected;  // nothing: a damaged record
    };
    const BubbleOrigin onlySeen{.lastSeen = since2001(1s)};
    const Case cases[] = {
        {"only lastSeen", R"({"lastSeen":1})", onlySeen},
        {"nulls are absent",
         R"({"lastSeen":1,"name":null,"folderURL":null,"isOBJContainer":null,"orphanedAt":null})",
         onlySeen},
        {"unknown keys are ignored", R"({"extra":{"a":[1]},"lastSeen":1,"v":2})", onlySeen},
        {"any order and layout",
         "{\n\t\"orphanedAt\": 200, \"name\" : \"白板 A\",\"isOBJContainer\":true,\n"
         "\"lastSeen\" :100.5, \"folderURL\":\"file:///l/%E7%99%BD%E6%9D%BF%20A/\"}",
         kFull},
        {"no lastSeen", R"({"name":"A"})", std::nullopt},
        {"lastSeen null", R"({"lastSeen":null})", std::nullopt},
        {"lastSeen as text", R"({"lastSeen":"2024-01-01T00:00:00Z"})", std::nullopt},
        {"a flag as text", R"({"lastSeen":1,"isOBJContainer":"yes"})", std::nullopt},
        {"a name as a number", R"({"lastSeen":1,"name":3})", std::nullopt},
        {"a folder that is no file URL", R"({"lastSeen":1,"folderURL":"http://x/"})", std::nullopt},
        {"orphanedAt as text", R"({"lastSeen":1,"orphanedAt":"x"})", std::nullopt},
        {"not an object", R"([1])", std::nullopt},
        {"not JSON", "lastSeen=1", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<BubbleOrigin> got;
        try {
            got = BubbleOrigin::decode(c.text);
        } catch (const base::JsonError&) {
        }
        EXPECT_EQ(got, c.expected) << c.label;
    }
    // The next rewrite keeps only the five keys.
    EXPECT_EQ(BubbleOrigin::decode(R"({"extra":1,"lastSeen":1})").compactJson(),
              R"({"lastSeen":1})");
}

}  // namespace
}  // namespace velto::core
