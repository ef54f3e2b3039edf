#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Files/FileEntry.hpp"

namespace velto::core {
namespace {

using base::JsonError;
using base::JsonNode;
using base::JsonNumber;
using base::JsonObject;
using namespace std::chrono_literals;

// 2001-01-01 00:00:00 UTC.
const FileEntry::Date kReference{std::chrono::seconds(978307200)};

std::string compact(const JsonNode& node) {
    return base::JsonWriter::write(node, {.pretty = false, .sortedKeys = true});
}

FileEntry leaf(std::optional<FileEntry::Date> modified, std::optional<std::int64_t> size) {
    return FileEntry("d/a.md", "a.md", "/lib/d/a.md", false, false, modified, size,
                     FileKind::markdown, std::nullopt, std::nullopt);
}

TEST(FileEntryJson, WritesTheFieldNamesAndLeavesOutAbsentOptionals) {
    EXPECT_EQ(compact(leaf(std::nullopt, std::nullopt).encode()),
              R"({"id":"d/a.md","isBubble":false,"isDirectory":false,"kind":"markdown",)"
              R"("name":"a.md","url":"/lib/d/a.md"})");
    const FileEntry folder("d", "d", "/lib/d", true, true, kReference + 1500ms, std::nullopt,
                           FileKind::folder, std::vector{leaf(kReference, 3)}, 1);
    EXPECT_EQ(compact(folder.encode()),
              R"({"childCount":1,"children":[{"id":"d/a.md","isBubble":false,)"
              R"("isDirectory":false,"kind":"markdown","modifiedAt":0,"name":"a.md",)"
              R"("size":3,"url":"/lib/d/a.md"}],"id":"d","isBubble":true,"isDirectory":true,)"
              R"("kind":"folder","modifiedAt":1.5,"name":"d","url":"/lib/d"})");
}

TEST(FileEntryJson, DatesAreExactSecondsSinceTwoThousandOne) {
    struct Case {
        FileEntry::Date date;
        std::string text;
    };
    const Case cases[] = {
        {kReference, "0"},
        {kReference + 1ns, "0.000000001"},
        {kReference - 1ns, "-0.000000001"},
        {FileEntry::Date{}, "-978307200"},
        {kReference + 751234567s + 890123456ns, "751234567.890123456"},
        {FileEntry::Date::max(), "8245064836.854775807"},
        {FileEntry::Date::min(), "-10201679236.854775808"},
    };
    for (const Case& c : cases) {
        const JsonNode json = leaf(c.date, std::nullopt).encode();
        const JsonNode* date = json.find("modifiedAt");
        ASSERT_NE(date, nullptr);
        EXPECT_EQ(date->asNumber().text(), c.text);
        EXPECT_EQ(FileEntry::decode(json).modifiedAt(), c.date) << c.text;
    }
}

TEST(FileEntryJson, RoundTripsNestedEntries) {
    const FileEntry inner("d/e", "e", "/lib/d/e", true, false, kReference - 86400s, std::nullopt,
                          FileKind::folder, std::vector<FileEntry>{}, 0);
    const FileEntry outer(
        "d", "d", "/lib/d", true, true, std::nullopt, std::nullopt, FileKind::folder,
        std::vector{leaf(kReference + 7ns, 0), inner, leaf(std::nullopt, INT64_MAX)}, 3);
    EXPECT_EQ(FileEntry::decode(outer.encode()), outer);
    // An empty children list is kept apart from no children at all.
    EXPECT_EQ(FileEntry::decode(inner.encode()).children(), std::vector<FileEntry>{});
}

TEST(FileEntryJson, ReadingAcceptsNullOptionalsAndRefusesBadRecords) {
    JsonObject base;
    base.set("id", "a");
    base.set("name", "a");
    base.set("url", "/lib/a");
    base.set("isDirectory", false);
    base.set("isBubble", false);
    base.set("kind", "other");

    JsonObject withNulls = base;
    for (const char* key : {"modifiedAt", "size", "children", "childCount"}) {
        withNulls.set(key, nullptr);
    }
    withNulls.set("unknownKey", "ignored");
    const FileEntry read = FileEntry::decode(JsonNode(withNulls));
    EXPECT_EQ(read, FileEntry("a", "a", "/lib/a", false, false, std::nullopt, std::nullopt,
                              FileKind::other, std::nullopt, std::nullopt));

    struct Case {
        const char* label;
        const char* key;  // removed when value is absent
        std::optional<JsonNode> value;
    };
    const Case cases[] = {
        {"missing id", "id", std::nullopt},
        {"missing kind", "kind", std::nullopt},
        {"missing isBubble", "isBubble", std::nullopt},
        {"null name", "name", JsonNode(nullptr)},
        {"unknown kind", "kind", JsonNode("Folder")},
        {"kind as number", "kind", JsonNode(3)},
        {"flag as text", "isDirectory", JsonNode("false")},
        {"size as text", "size", JsonNode("12")},
        {"fractional size", "size", JsonNode(*JsonNumber::fromText("1.5"))},
        {"size too large", "size", JsonNode(*JsonNumber::fromText("9223372036854775808"))},
        {"date finer than 1ns", "modifiedAt", JsonNode(*JsonNumber::fromText("0.0000000001"))},
        {"date out of range", "modifiedAt", JsonNode(*JsonNumber::fromText("1e30"))},
        {"date past the 64-bit range", "modifiedAt",
         JsonNode(*JsonNumber::fromText("8245064836.854775808"))},
        {"date before the 64-bit range", "modifiedAt",
         JsonNode(*JsonNumber::fromText("-10201679236.854775809"))},
        {"date as text", "modifiedAt", JsonNode("2025-01-01T00:00:00Z")},
        {"children as object", "children", JsonNode(JsonObject())},
        {"child not a record", "children", JsonNode(JsonNode::Array{JsonNode(1)})},
    };
    for (const Case& c : cases) {
        JsonObject object = base;
        if (c.value) {
            object.set(c.key, *c.value);
        } else {
            object.erase(c.key);
        }
        EXPECT_THROW((void)FileEntry::decode(JsonNode(object)), JsonError) << c.label;
    }
    EXPECT_THROW((void)FileEntry::decode(JsonNode(JsonNode::Array{})), JsonError);
}

}  // namespace
}  // namespace velto::core
