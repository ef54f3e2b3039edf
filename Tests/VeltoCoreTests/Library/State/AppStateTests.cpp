#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Library/State/AppState.hpp"

namespace velto::core {
namespace {

const char* const kTabA = "0F2B6C1E-2B58-4C8E-9E0A-5D7B1C3A9F10";
const char* const kTabB = "7A1D2E3F-4B5C-4D6E-8F70-8192A3B4C5D6";

SessionSummary tab(const char* id, std::optional<std::string> bubble, std::string title) {
    return SessionSummary{*base::Uuid::parse(id),
                          bubble ? std::optional<BubbleID>(BubbleID(*bubble)) : std::nullopt,
                          std::move(title), "idle", "chat"};
}

TEST(AppState, WritesPrettySortedEscapedTextWithNullsForAbsentTexts) {
    AppState state;
    state.openSessions = {tab(kTabA, "工作/报告", "周报"), tab(kTabB, std::nullopt, "草稿")};
    state.pinned = {BubbleID("工作/报告")};
    state.favorites = {BubbleID("a/b"), BubbleID("c")};
    state.showHidden = true;
    state.extra.insert_or_assign("composerBoards",
                                 JSONValue::decode(R"({"z":[1.50,"x/y"],"a":null})"));
    state.extra.insert_or_assign("Zeta", JSONValue::boolean(false));
    EXPECT_EQ(state.prettyJson(),
              "{\n"
              "  \"Zeta\" : false,\n"
              "  \"activeTab\" : null,\n"
              "  \"composerBoards\" : {\n"
              "    \"a\" : null,\n"
              "    \"z\" : [\n"
              "      1.50,\n"
              "      \"x\\/y\"\n"
              "    ]\n"
              "  },\n"
              "  \"favorites\" : [\n"
              "    {\n"
              "      \"rawValue\" : \"a\\/b\"\n"
              "    },\n"
              "    {\n"
              "      \"rawValue\" : \"c\"\n"
              "    }\n"
              "  ],\n"
              "  \"openSessions\" : [\n"
              "    {\n"
              "      \"bubbleID\" : {\n"
              "        \"rawValue\" : \"工作\\/报告\"\n"
              "      },\n"
              "      \"id\" : \"0F2B6C1E-2B58-4C8E-9E0A-5D7B1C3A9F10\",\n"
              "      \"kind\" : \"chat\",\n"
              "      \"status\" : \"idle\",\n"
              "      \"title\" : \"周报\"\n"
              "    },\n"
              "    {\n"
              "      \"id\" : \"7A1D2E3F-4B5C-4D6E-8F70-8192A3B4C5D6\",\n"
              "      \"kind\" : \"chat\",\n"
              "      \"status\" : \"idle\",\n"
              "      \"title\" : \"草稿\"\n"
              "    }\n"
              "  ],\n"
              "  \"pinned\" : [\n"
              "    {\n"
              "      \"rawValue\" : \"工作\\/报告\"\n"
              "    }\n"
              "  ],\n"
              "  \"showHidden\" : true,\n"
              "  \"windowFrame\" : null\n"
              "}\n");
    EXPECT_EQ(AppState::decode(state.prettyJson()), state);
}

TEST(AppState, EmptyStateWritesAllSixKeys) {
    EXPECT_EQ(AppState{}.prettyJson(),
              "{\n"
              "  \"activeTab\" : null,\n"
              "  \"favorites\" : [],\n"
              "  \"openSessions\" : [],\n"
              "  \"pinned\" : [],\n"
              "  \"showHidden\" : false,\n"
              "  \"windowFrame\" : null\n"
              "}\n");
}

struct ReadCase {
    const char* name;
    std::string text;
    std::vector<std::string> titles;
    std::vector<std::string> pinned;
    std::vector<std::string> favorites;
    int discarded;
};

class AppStateReadCases : public ::testing::TestWithParam<ReadCase> {};

std::string session(const char* id, const char* members) {
    return std::string(R"({"id":")") + id + R"(","status":"s","kind":"k")" + members + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppStateReadCases,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}", {}, {}, {}, 0},
        ReadCase{"NullLists",
                 R"({"openSessions":null,"pinned":null,"activeTab":null,"favorites":null})",
                 {},
                 {},
                 {},
                 0},
        ReadCase{"MiddleTabWithoutTitle",
                 "{\"openSessions\":[" + session(kTabA, R"(,"title":"one")") + "," +
                     session(kTabB, "") + "," + session(kTabB, R"(,"title":"three")") + "]}",
                 {"one", "three"},
                 {},
                 {},
                 1},
        ReadCase{"TabsWithBadIdsOrBubbles",
                 "{\"openSessions\":[" + session("not-a-uuid", R"(,"title":"a")") + "," +
                     session(kTabA, R"(,"title":"b","bubbleID":"bare")") + "," +
                     session(kTabA, R"(,"title":"c","bubbleID":{"rawValue":7})") + "," +
                     session(kTabA, R"(,"title":5)") + "," + R"("text",)" +
                     session(kTabA, R"(,"title":"kept","bubbleID":null,"extra":1)") + "]}",
                 {"kept"},
                 {},
                 {},
                 5},
        ReadCase{"PinnedCountsDamage",
                 R"({"pinned":[{"rawValue":"a/b"},"bare",{"rawValue":3}]})",
                 {},
                 {"a/b"},
                 {},
                 2},
        ReadCase{"FavoritesDoNotCount",
                 R"({"favorites":[{"rawValue":"a/b"},"bare",{"rawValue":3}]})",
                 {},
                 {},
                 {"a/b"},
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AppStateReadCases, SkipsDamagedEntriesAndKeepsTheOthersInOrder) {
    const ReadCase& c = GetParam();
    AppStateRead read = AppStateRead::decode(c.text);
    std::vector<std::string> titles, pinned, favorites;
    for (const SessionSummary& s : read.state.openSessions)
        titles.push_back(s.title);
    for (const BubbleID& id : read.state.pinned)
        pinned.push_back(id.rawValue());
    for (const BubbleID& id : read.state.favorites)
        favorites.push_back(id.rawValue());
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(pinned, c.pinned);
    EXPECT_EQ(favorites, c.favorites);
    EXPECT_EQ(read.discarded, c.discarded);
    EXPECT_FALSE(read.state.activeTab);
    EXPECT_FALSE(read.state.windowFrame);
    EXPECT_FALSE(read.state.showHidden);
    EXPECT_TRUE(read.state.extra.empty());
}

class AppStateUndecodable : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Documents, AppStateUndecodable,
                         ::testing::Values("not json", "", "[]", "\"text\"", "{\"a\":1",
                                           R"({"showHidden":"yes"})", R"({"showHidden":1})",
                                           R"({"openSessions":{}})", R"({"pinned":"a"})",
                                           R"({"favorites":{"rawValue":"a"}})",
                                           R"({"activeTab":3})", R"({"windowFrame":true})"));

TEST_P(AppStateUndecodable, FailsTheWholeRecordWithADecodingError) {
    EXPECT_THROW(AppStateRead::decode(GetParam()), base::JsonError);
}

TEST(AppState, LowerCaseTabIdIsAcceptedAndWrittenInUpperCase) {
    AppState state = AppState::decode(
        R"({"openSessions":[{"id":"0f2b6c1e-2b58-4c8e-9e0a-5d7b1c3a9f10","title":"t",)"
        R"("status":"s","kind":"k","bubbleID":null,"unknown":true}]})");
    ASSERT_EQ(state.openSessions.size(), 1u);
    EXPECT_FALSE(state.openSessions[0].bubbleID);
    const std::string text = state.prettyJson();
    EXPECT_NE(text.find("\"id\" : \"0F2B6C1E-2B58-4C8E-9E0A-5D7B1C3A9F10\""), std::string::npos);
    // Neither the null Bubble nor the unknown member of a tab is written back.
    EXPECT_EQ(text.find("bubbleID"), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
}

TEST(AppState, UnknownKeysSurviveUnchangedInSortedPlace) {
    const std::string text = R"({"windowFrame":"0 0 800 600","zoom":1.250,)"
                             R"("activeTab":"tab/1","layout":{"b":[true,null],"a":"x"}})";
    AppState state = AppState::decode(text);
    EXPECT_EQ(state.activeTab, "tab/1");
    EXPECT_EQ(state.windowFrame, "0 0 800 600");
    ASSERT_EQ(state.extra.size(), 2u);
    EXPECT_EQ(state.prettyJson(),
              "{\n"
              "  \"activeTab\" : \"tab\\/1\",\n"
              "  \"favorites\" : [],\n"
              "  \"layout\" : {\n"
              "    \"a\" : \"x\",\n"
              "    \"b\" : [\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  \"openSessions\" : [],\n"
              "  \"pinned\" : [],\n"
              "  \"showHidden\" : false,\n"
              "  \"windowFrame\" : \"0 0 800 600\",\n"
              "  \"zoom\" : 1.250\n"
              "}\n");
}

TEST(AppState, AKnownKeyInExtraLosesToTheField) {
    AppState state;
    state.pinned = {BubbleID("real")};
    state.extra.insert_or_assign("pinned", JSONValue::string("stale"));
    state.extra.insert_or_assign("showHidden", JSONValue::string("stale"));
    AppState read = AppState::decode(state.prettyJson());
    EXPECT_EQ(read.pinned, std::vector<BubbleID>{BubbleID("real")});
    EXPECT_FALSE(read.showHidden);
    EXPECT_TRUE(read.extra.empty());
}

TEST(AppState, EqualityAndHashCoverEveryField) {
    AppState base;
    base.openSessions = {tab(kTabA, "b", "t")};
    AppState same = base;
    EXPECT_EQ(base, same);
    EXPECT_EQ(base.hash(), same.hash());
    std::vector<AppState> variants(7, base);
    variants[0].openSessions[0].kind = "other";
    variants[1].activeTab = "a";
    variants[2].pinned = {BubbleID("b")};
    variants[3].favorites = {BubbleID("b")};
    variants[4].windowFrame = "";
    variants[5].showHidden = true;
    variants[6].extra.insert_or_assign("pinnedSessions", JSONValue::array({}));
    for (const AppState& variant : variants)
        EXPECT_NE(variant, base);
}

TEST(AppState, DiscardedItemsSentence) {
    EXPECT_EQ(AppStateDiscardedItems(1).userMessage(),
              "应用状态中有 1 个损坏条目已跳过，其余条目已恢复");
    EXPECT_STREQ(AppStateDiscardedItems(12).what(),
                 "应用状态中有 12 个损坏条目已跳过，其余条目已恢复");
    EXPECT_EQ(AppStateDiscardedItems(3).count(), 3);
}

}  // namespace
}  // namespace velto::core
