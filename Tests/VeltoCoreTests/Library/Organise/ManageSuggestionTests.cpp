#include "VeltoCore/Library/Organise/ManageSuggestion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velto::core {
namespace {

using Kind = ManageSuggestion::Kind;

TEST(ManageSuggestionTest, KindsFromTheirRawValuesOnly) {
    struct Case {
        const char* raw;
        std::optional<Kind> kind;
    };
    const std::vector<Case> cases = {
        {"merge", Kind::merge},   {"empty", Kind::empty},  {"option", Kind::option},
        {"Empty", std::nullopt},  {"MERGE", std::nullopt}, {"", std::nullopt},
        {"empty ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manageSuggestionKind(c.raw), c.kind) << c.raw;
        if (c.kind) {
            EXPECT_STREQ(toString(*c.kind), c.raw);
        }
    }
}

TEST(ManageSuggestionTest, AnOptionKeepsItsTextExactly) {
    const ManageSuggestion option = ManageSuggestion::option("  整理 照片");
    EXPECT_EQ(option.kind, Kind::option);
    EXPECT_EQ(option.text, "  整理 照片");
    EXPECT_EQ(option.prompt, "  整理 照片");
    EXPECT_EQ(option.keys, std::vector<std::string>{"option:  整理 照片"});
    EXPECT_TRUE(option.members.empty());
    EXPECT_EQ(option.identity(), std::string("option\x01  整理 照片"));
}

TEST(ManageSuggestionTest, IdentityIgnoresMembersButEqualityDoesNot) {
    const ManageSuggestion a(Kind::merge, "2 个「A」可以合并", "p", {"merge:/a"},
                             {BubbleID("A"), BubbleID("A 2")});
    const ManageSuggestion b(Kind::merge, "2 个「A」可以合并", "p", {"merge:/a"},
                             {BubbleID("A"), BubbleID("A copy")});
    EXPECT_EQ(a.identity(), b.identity());
    EXPECT_EQ(a.identity(), std::string("merge\x01") + "2 个「A」可以合并");
    EXPECT_NE(a, b);

    const ManageSuggestion emptyOne(Kind::empty, a.text, a.prompt, a.keys, a.members);
    EXPECT_NE(a.identity(), emptyOne.identity());
    EXPECT_NE(a, emptyOne);
}

TEST(ManageSuggestionTest, EqualityAndHashCoverEveryFieldUnderCanonicalEquivalence) {
    const std::string nfc = "caf\xC3\xA9";
    const std::string nfd = "cafe\xCC\x81";
    const ManageSuggestion base(Kind::merge, nfc, nfc, {"merge:/" + nfc}, {BubbleID(nfc)});
    const ManageSuggestion twin(Kind::merge, nfd, nfd, {"merge:/" + nfd}, {BubbleID(nfd)});
    EXPECT_EQ(base, twin);
    EXPECT_EQ(base.hash(), twin.hash());

    const std::vector<ManageSuggestion> others = {
        {Kind::option, nfc, nfc, {"merge:/" + nfc}, {BubbleID(nfc)}},
        {Kind::merge, "x", nfc, {"merge:/" + nfc}, {BubbleID(nfc)}},
        {Kind::merge, nfc, "x", {"merge:/" + nfc}, {BubbleID(nfc)}},
        {Kind::merge, nfc, nfc, {"merge:/x"}, {BubbleID(nfc)}},
        {Kind::merge, nfc, nfc, {"merge:/" + nfc, "merge:/x"}, {BubbleID(nfc)}},
        {Kind::merge, nfc, nfc, {"merge:/" + nfc}, {}},
    };
    std::unordered_set<ManageSuggestion> set{base, twin};
    EXPECT_EQ(set.size(), 1u);
    for (const ManageSuggestion& other : others) {
        EXPECT_NE(base, other) << other.text << " " << other.prompt;
        set.insert(other);
    }
    EXPECT_EQ(set.size(), 1 + others.size());
}

}  // namespace
}  // namespace velto::core
