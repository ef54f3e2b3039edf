#include "VeltoCore/Library/Organise/ManageSuggestionRules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Library/Organise/OrganiseTestSupport.hpp"

namespace velto::core {
namespace {

using namespace organisetest;
using Kind = ManageSuggestion::Kind;
using Keys = ManageSuggestionRules::Keys;
using Date = ManageSuggestionRules::Date;

const Date kNow = Date(std::chrono::seconds(1'800'000'000));
const char* const kParentUuid = "0f6d7c1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5";
const char* const kParentUuidUpper = "0F6D7C1E-2B3A-4C5D-8E9F-A0B1C2D3E4F5";
const char* const kLeafUuid = "aa6d7c1e-2b3a-4c5d-8e9f-a0b1c2d3e4f6";
const char* const kLeafUuidUpper = "AA6D7C1E-2B3A-4C5D-8E9F-A0B1C2D3E4F6";

// "é" composed and decomposed.
const std::string kCafeNFC = "Caf\xC3\xA9";
const std::string kCafeNFD = "Cafe\xCC\x81";

std::vector<ManageSuggestion> merges(const LibraryTree& library, const Keys& dismissed = {}) {
    return ManageSuggestionRules::suggestions(library, {}, dismissed, kNow);
}

TEST(ManageSuggestionRulesTest, BaseNames) {
    struct Case {
        std::string name;
        Keys known;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"报告", {}, "报告"},
        {"报告 副本", {}, "报告"},
        {"报告 副本 2", {}, "报告"},
        {"报告拷贝3", {}, "报告"},
        {"Report COPY", {}, "report"},
        {"Report copy 12", {}, "report"},
        {"Photo (1)", {}, "photo"},
        {"Photo（2）", {}, "photo"},
        {"Photo（3)", {}, "photo"},
        {"Photo (1) 副本", {}, "photo"},
        // The parentheses take digits only.
        {"报告（副本）", {}, "报告（副本）"},
        // A trailing number only goes when a sibling has the name without it.
        {"Notes 2", {}, "notes 2"},
        {"Notes 2", {"Notes"}, "notes"},
        {"notes 2", {"Notes"}, "notes 2"},
        {"Notes 2 副本", {"Notes"}, "notes"},
        {"  Mixed \t Case\n ", {}, "mixed case"},
        // A name that is only a copy marker keeps itself; white space gives nothing.
        {"副本", {}, "副本"},
        {"Copy 3", {}, "copy 3"},
        {" \n\t", {}, ""},
        // Equivalent spellings of a sibling's name count as that name.
        {kCafeNFD + " 2", {kCafeNFC}, "cafe\xCC\x81"},
        // A mark joined to the last digit makes it another character: no number there.
        {"报告 副本 2\xCC\x81", {}, "报告 副本 2\xCC\x81"},
        {"ÉTÉ copy", {}, "été"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ManageSuggestionRules::baseName(c.name, c.known), c.expected) << c.name;
}

TEST(ManageSuggestionRulesTest, CopiesUnderOneParentMakeOneSuggestion) {
    const LibraryTree library = tree({{"报告"}, {"报告 副本"}, {"报告 副本 2"}, {"其他"}});
    const std::vector<ManageSuggestion> result = merges(library);
    ASSERT_EQ(result.size(), 1u);
    const ManageSuggestion& merge = result[0];
    EXPECT_EQ(merge.kind, Kind::merge);
    EXPECT_EQ(merge.text, "3 个「报告」可以合并");
    // Members in the tree's flattened order (later siblings first).
    EXPECT_EQ(merge.prompt, "3 个「报告」可以合并：报告 副本 2、报告 副本、报告");
    EXPECT_EQ(merge.keys, std::vector<std::string>{"merge:/报告"});
    EXPECT_EQ(rawIDs(merge.members),
              (std::vector<std::string>{"报告 副本 2", "报告 副本", "报告"}));
}

TEST(ManageSuggestionRulesTest, ParenthesesAndTrailingNumbers) {
    struct Case {
        const char* label;
        std::vector<Node> children;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        // The name without a space is the shorter.
        {"parentheses", {{"Photo (1)"}, {"Photo（2）"}}, "2 个「Photo（2）」可以合并"},
        {"numbers alone", {{"Notes 2"}, {"Notes 3"}}, std::nullopt},
        {"numbers and the plain name",
         {{"Notes"}, {"Notes 2"}, {"Notes 3"}},
         "3 个「Notes」可以合并"},
        {"copy marker in capitals", {{"Report"}, {"Report COPY"}}, "2 个「Report」可以合并"},
        {"parenthesised copy marker", {{"报告"}, {"报告（副本）"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const LibraryTree library =
            tree({{.folder = "Parent", .children = c.children, .uuid = kParentUuid}});
        const std::vector<ManageSuggestion> result = merges(library);
        if (!c.text) {
            EXPECT_TRUE(result.empty()) << c.label;
            continue;
        }
        ASSERT_EQ(result.size(), 1u) << c.label;
        EXPECT_EQ(result[0].text, *c.text) << c.label;
        EXPECT_EQ(result[0].prompt.find("Parent › "), result[0].text.size() + 3) << c.label;
    }
}

TEST(ManageSuggestionRulesTest, KeysNameTheParentAndDismissalsHideTheirGroupOnly) {
    const LibraryTree library = tree({
        {.folder = "A", .children = {{"Report"}, {"Report copy"}}, .uuid = kParentUuid},
        {.folder = "B", .children = {{"Report (1)"}, {"Report (2)"}}},
    });
    const std::string keyA = std::string("merge:") + kParentUuidUpper + "/report";
    const std::string keyB = "merge:B/report";

    std::vector<ManageSuggestion> result = merges(library);
    ASSERT_EQ(result.size(), 2u);
    // Roots are flattened from the last: B's group is met first.
    EXPECT_EQ(result[0].keys, std::vector<std::string>{keyB});
    EXPECT_EQ(result[1].keys, std::vector<std::string>{keyA});
    EXPECT_EQ(rawIDs(result[1].members), (std::vector<std::string>{"A/Report copy", "A/Report"}));

    result = merges(library, {keyA});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].keys, std::vector<std::string>{keyB});

    EXPECT_TRUE(merges(library, {"merge:report"}).empty());
    // A key with the UUID in lower case is another key.
    EXPECT_EQ(merges(library, {std::string("merge:") + kParentUuid + "/report"}).size(), 2u);
}

TEST(ManageSuggestionRulesTest, NestedAndAlreadyGroupedBubblesAreNotOffered) {
    struct Case {
        const char* label;
        std::vector<Node> roots;
    };
    const std::vector<Case> cases = {
        // Both children lie inside a Bubble of their own base name.
        {"nested", {{.folder = "A", .children = {{"A"}, {"A 2"}}}}},
        {"deeper",
         {{.folder = "A", .children = {{.folder = "x", .children = {{"A"}, {"A copy"}}}}}}},
        // They already sit in a folder named after them.
        {"grouped", {{.folder = "Reports", .children = {{"Report"}, {"Report copy"}}}}},
        {"one member", {{"Report"}, {"Other copy"}}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(merges(tree(c.roots)).empty()) << c.label;
}

TEST(ManageSuggestionRulesTest, EquivalentSpellingsGroupAndTheShortestNameIsShown) {
    // The decomposed name is one character shorter, though not in code points.
    const LibraryTree library = tree({{kCafeNFD + " (1)"}, {"CAF\xC3\x89 (22)"}});
    std::vector<ManageSuggestion> result = merges(library);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].text, "2 个「" + kCafeNFD + " (1)」可以合并");
    // Of equally long names the smaller in string order.
    result = merges(tree({{"ab (1)"}, {"Ab (2)"}}));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].text, "2 个「Ab (2)」可以合并");
    // A dismissal written in the other spelling still holds.
    EXPECT_TRUE(merges(library, {"merge:/caf\xC3\xA9"}).empty());
}

TEST(ManageSuggestionRulesTest, LargerGroupsComeFirstAndTheEmptySuggestionSecond) {
    const LibraryTree library = tree({
        {"Z copy"},
        {"Z"},
        {"Y"},
        {"Y copy"},
        {"Y copy 2"},
        {"X"},
        {"X copy"},
        {"Leer"},
    });
    // Flattened from the last root: X (2 members) before Y (3) before Z (2).
    const std::vector<ManageSuggestion> result = ManageSuggestionRules::suggestions(
        library, {{BubbleID("Leer"), kNow - std::chrono::hours(48)}}, {}, kNow);
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0].text, "3 个「Y」可以合并");
    EXPECT_EQ(result[1].kind, Kind::empty);
    EXPECT_EQ(result[2].text, "2 个「X」可以合并");
    EXPECT_EQ(result[3].text, "2 个「Z」可以合并");
}

TEST(ManageSuggestionRulesTest, IneligibleBubblesNeverTakePart) {
    struct Case {
        const char* label;
        Node parent;
    };
    const std::vector<Case> cases = {
        {"hidden",
         {.folder = "P",
          .children = {{.folder = "R", .meta = hiddenMeta()},
                       {.folder = "R copy", .meta = hiddenMeta()}}}},
        {"hidden above", {.folder = "P", .children = {{"R"}, {"R copy"}}, .meta = hiddenMeta()}},
        {"history",
         {.folder = "P",
          .children = {{.folder = "R", .meta = historyMeta()},
                       {.folder = "R copy", .meta = historyMeta()}}}},
        {"inside history", {.folder = "P", .children = {{"R"}, {"R copy"}}, .meta = historyMeta()}},
        {"deep inside history",
         {.folder = "P",
          .children = {{.folder = "Q", .children = {{"R"}, {"R copy"}}}},
          .meta = historyMeta()}},
        {"kind",
         {.folder = "P",
          .children = {{.folder = "R", .meta = kindMeta()},
                       {.folder = "R copy", .meta = kindMeta()}}}},
    };
    for (const Case& c : cases) {
        const LibraryTree library = tree({c.parent});
        // Every Bubble probed empty long ago: only eligibility keeps them out.
        ManageSuggestionProbe::EmptyFolders empty;
        for (const Bubble& bubble : library.allBubbles())
            empty.emplace(bubble.id(), ManageSuggestionProbe::distantPast);
        EXPECT_TRUE(ManageSuggestionRules::suggestions(library, empty, {}, kNow).empty())
            << c.label;
        EXPECT_TRUE(ManageSuggestionRules::emptyCandidates(library).empty()) << c.label;
    }
}

TEST(ManageSuggestionRulesTest, EmptyBubblesOfADayOrMore) {
    struct Case {
        std::chrono::seconds age;
        bool suggested;
    };
    const std::vector<Case> cases = {
        {std::chrono::hours(23), false},
        {std::chrono::seconds(86'399), false},
        {std::chrono::hours(24), true},
        {std::chrono::hours(24 * 400), true},
    };
    const LibraryTree library = tree({{"A"}});
    for (const Case& c : cases) {
        const auto result =
            ManageSuggestionRules::suggestions(library, {{BubbleID("A"), kNow - c.age}}, {}, kNow);
        EXPECT_EQ(result.size(), c.suggested ? 1u : 0u) << c.age.count();
    }
    const auto old = ManageSuggestionRules::suggestions(
        library, {{BubbleID("A"), ManageSuggestionProbe::distantPast}}, {}, kNow);
    EXPECT_EQ(old.size(), 1u);
}

TEST(ManageSuggestionRulesTest, TheEmptySuggestionListsItsBubblesWithTheirKeys) {
    const LibraryTree library = tree({
        {.folder = "B", .children = {{.folder = "C", .uuid = kLeafUuid}, {"D"}}},
        {.folder = "A", .script = true},
        {.folder = "Busy", .children = {{"Inner", {}, {}, {}, true}}},
        {"Skilled", {}, {}, {}, true},
        {"Fresh"},
    });
    const Date old = kNow - std::chrono::hours(30);
    ManageSuggestionProbe::EmptyFolders empty = {
        {BubbleID("A"), old},
        {BubbleID("B/C"), old},
        {BubbleID("B/D"), old},
        {BubbleID("Busy"), old},
        {BubbleID("Busy/Inner"), old},
        {BubbleID("Skilled"), old},
        {BubbleID("Fresh"), kNow - std::chrono::hours(1)},
    };
    std::vector<ManageSuggestion> result =
        ManageSuggestionRules::suggestions(library, empty, {}, kNow);
    ASSERT_EQ(result.size(), 1u);
    // A run script does not keep a Bubble out; children and instructions do.
    EXPECT_EQ(result[0].kind, Kind::empty);
    EXPECT_EQ(result[0].text, "有 3 个空 Bubble，删掉？");
    EXPECT_EQ(result[0].prompt,
              "有 3 个空 Bubble（没有文件、子级和做法），删掉？：A、B › D、B › C");
    EXPECT_EQ(result[0].keys, (std::vector<std::string>{"empty:A", "empty:B/D",
                                                        std::string("empty:") + kLeafUuidUpper}));
    EXPECT_EQ(rawIDs(result[0].members), (std::vector<std::string>{"A", "B/D", "B/C"}));

    result = ManageSuggestionRules::suggestions(
        library, empty, {"empty:A", std::string("empty:") + kLeafUuidUpper}, kNow);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].text, "有 1 个空 Bubble，删掉？");
    EXPECT_EQ(rawIDs(result[0].members), std::vector<std::string>{"B/D"});
    // The id text does not dismiss a Bubble that has a UUID.
    result = ManageSuggestionRules::suggestions(library, empty,
                                                {"empty:A", "empty:B/D", "empty:B/C"}, kNow);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(rawIDs(result[0].members), std::vector<std::string>{"B/C"});
}

TEST(ManageSuggestionRulesTest, EmptyCandidatesAreBareEligibleLeaves) {
    BubbleMeta withInput;
    withInput.input = InputPlan("a file");
    BubbleMeta withPage;
    withPage.interactive = "index.html";
    const LibraryTree library = tree({
        {"Plain"},
        {.folder = "Parent", .children = {{"Child"}}},
        {"Skilled", {}, {}, {}, true},
        {"Scripted", {}, {}, {}, false, true},
        {.folder = "Input", .meta = withInput},
        {.folder = "Page", .meta = withPage},
        {.folder = "Hidden", .meta = hiddenMeta()},
        {.folder = "Kind", .meta = kindMeta()},
        {.folder = "History", .children = {{"Session"}}, .meta = historyMeta()},
    });
    std::vector<std::string> ids;
    for (const ManageSuggestionProbe::Candidate& candidate :
         ManageSuggestionRules::emptyCandidates(library)) {
        ids.push_back(candidate.id.rawValue());
        EXPECT_EQ(candidate.url, kRoot / candidate.id.rawValue());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Parent/Child", "Plain"}));
}

TEST(ManageSuggestionRulesTest, CrumbsUseTheStoredNames) {
    const LibraryTree library =
        tree({{.folder = "A",
               .children = {{.folder = "B",
                             .children = {{.folder = "C", .name = "  C  name "}},
                             .name = "Bee"}}}});
    const std::optional<Bubble> leaf = library.bubble(BubbleID("A/B/C"));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(ManageSuggestionRules::crumb(*leaf, library), "A › Bee ›   C  name ");
    EXPECT_EQ(ManageSuggestionRules::crumb(*library.bubble(BubbleID("A")), library), "A");
}

TEST(ManageSuggestionRulesTest, OptionsInDoubleBrackets) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    const std::string forty(40, 'x');
    const std::vector<Case> cases = {
        {"pick [[A]] or [[ B ]] or [[A]]", {"A", "B"}},
        {"[[" + forty + "]] [[" + forty + "y]]", {forty}},
        {"[[ ]] [[\t]] [[]]", {}},
        {"[[two\nlines]] [[cr\rhere]]", {}},
        {"[[a [b] c]]", {}},
        // The match begins at the second bracket.
        {"[[[x]]]", {"x"}},
        {"[[\t 整理照片 \t]] and [[整理照片]]", {"整理照片"}},
        // The closing brackets carry a mark: not brackets any more.
        {"[[A]]\xCC\x81 [[B]]", {"B"}},
        {"[[ lead]]", {"lead"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ManageSuggestionRules::options(c.text), c.expected) << c.text;
    // Length counts characters: forty Han characters are taken, forty-one are not.
    std::string han;
    for (int i = 0; i < 40; ++i)
        han += "字";
    EXPECT_EQ(ManageSuggestionRules::options("[[" + han + "]]"), std::vector<std::string>{han});
    EXPECT_TRUE(ManageSuggestionRules::options("[[" + han + "字]]").empty());
    std::string marks;
    for (int i = 0; i < 40; ++i)
        marks += "e\xCC\x81";
    EXPECT_EQ(ManageSuggestionRules::options("[[" + marks + "]]"), std::vector<std::string>{marks});
}

TEST(ManageSuggestionRulesTest, Eligibility) {
    const LibraryTree library = tree({
        {"Plain"},
        {.folder = "Hidden", .children = {{"Child"}}, .meta = hiddenMeta()},
        {.folder = "History",
         .children = {{.folder = "S", .children = {{"Deep"}}}},
         .meta = historyMeta()},
        {.folder = "Kind", .meta = kindMeta()},
    });
    struct Case {
        const char* id;
        bool eligible;
    };
    const std::vector<Case> cases = {
        {"Plain", true},    {"Hidden", false},         {"Hidden/Child", false},
        {"History", false}, {"History/S/Deep", false}, {"Kind", false},
    };
    for (const Case& c : cases) {
        const std::optional<Bubble> bubble = library.bubble(BubbleID(c.id));
        ASSERT_TRUE(bubble) << c.id;
        EXPECT_EQ(ManageSuggestionRules::eligible(*bubble, library), c.eligible) << c.id;
    }
}

}  // namespace
}  // namespace velto::core
