#include "VeltoBase/Text/Regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::base {
namespace {

RegexError::Kind errorKind(const std::function<void()>& body) {
    try {
        body();
    } catch (const RegexError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no RegexError thrown";
    return RegexError::Kind::failed;
}

TEST(Regex, CapturesGroupsInChineseText) {
    const Regex yearly("^每年([0-9]{1,2})月([0-9]{1,2})[日号](.*)$");
    const std::string text = "每年3月8日下午3点";
    const auto match = yearly.firstMatch(text);
    ASSERT_TRUE(match);
    ASSERT_EQ(match->groups.size(), 4U);
    EXPECT_EQ(match->text(1), "3");
    EXPECT_EQ(match->text(2), "8");
    EXPECT_EQ(match->text(3), "下午3点");
    EXPECT_EQ(match->begin(), 0U);
    EXPECT_EQ(match->end(), text.size());
    EXPECT_EQ(match->groups[1]->begin, 6U);  // after "每年", two 3-byte characters
    EXPECT_EQ(match->groups[1]->end, 7U);
    EXPECT_EQ(match->groups[3]->begin, text.size() - std::string("下午3点").size());
    EXPECT_EQ(yearly.groupCount(), 3U);
    EXPECT_FALSE(yearly.firstMatch("每年3月8"));
}

TEST(Regex, ReportsGroupsThatTookNoPart) {
    const Regex time("^(上午|下午)?([0-9]{1,2})点(?:(半)|([0-9]{1,2})分?)?$");
    struct Case {
        std::string text;
        std::vector<std::optional<std::string>> groups;  // groups 1..4
    };
    const std::vector<Case> cases = {
        {"3点半", {std::nullopt, "3", "半", std::nullopt}},
        {"下午12点05分", {"下午", "12", std::nullopt, "05"}},
        {"9点", {std::nullopt, "9", std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        const auto match = time.firstMatch(c.text);
        ASSERT_TRUE(match) << c.text;
        for (std::size_t g = 0; g < c.groups.size(); ++g) {
            const auto& group = match->groups[g + 1];
            EXPECT_EQ(group.has_value(), c.groups[g].has_value()) << c.text << " group " << g + 1;
            EXPECT_EQ(match->text(g + 1), c.groups[g].value_or("")) << c.text;
        }
    }
    EXPECT_FALSE(time.firstMatch("晚上8点"));
    EXPECT_EQ(time.firstMatch("9点")->text(17), "");  // no such group
}

TEST(Regex, TreatsEveryCodePointAsOneCharacter) {
    const Regex two("^.{2}$");
    EXPECT_TRUE(two.firstMatch("历史"));
    EXPECT_TRUE(
        two.firstMatch("\xF0\x9F\x98\x80"
                       "a"));  // a supplementary character is one
    EXPECT_FALSE(two.firstMatch("历史记"));
    const Regex weekly("^每周([一二三四五六日天](?:[、,](?:每?周)?[一二三四五六日天])*)(.*)$");
    const auto match = weekly.firstMatch("每周一,周三,每周五10:00");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->text(1), "一,周三,每周五");
    EXPECT_EQ(match->text(2), "10:00");
}

TEST(Regex, FindsAllMatchesWithByteRanges) {
    const Regex digits("[0-9]+");
    const std::string text =
        "第2章第10章\xF0\x9F\x98\x80"
        "7";
    const auto matches = digits.allMatches(text);
    ASSERT_EQ(matches.size(), 3U);
    EXPECT_EQ(matches[0].text(), "2");
    EXPECT_EQ(matches[0].begin(), 3U);
    EXPECT_EQ(matches[1].text(), "10");
    EXPECT_EQ(matches[1].begin(), 10U);
    EXPECT_EQ(matches[1].end(), 12U);
    EXPECT_EQ(matches[2].text(), "7");
    EXPECT_EQ(matches[2].begin(), text.size() - 1);

    EXPECT_EQ(Regex("x*").allMatches("ab").size(), 3U);  // empty matches advance
    EXPECT_TRUE(digits.allMatches("").empty());
}

TEST(Regex, LongInputMapsOffsetsExactly) {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += (i % 3 == 0) ? "历" : (i % 3 == 1 ? "\xF0\x9F\x98\x80" : "a");
    text += "MARK";
    const auto match = Regex("MARK").firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->begin(), text.size() - 4);
    std::size_t total = 0;
    for (const auto& m : Regex(".").allMatches(text)) {
        EXPECT_EQ(m.begin(), total);
        total = m.end();
    }
    EXPECT_EQ(total, text.size());
}

TEST(Regex, StartsSearchAtByteOffset) {
    const Regex digit("[0-9]");
    const std::string text = "1历2";
    EXPECT_EQ(digit.firstMatch(text, 0)->begin(), 0U);
    EXPECT_EQ(digit.firstMatch(text, 1)->begin(), 4U);
    EXPECT_EQ(digit.firstMatch(text, 2)->begin(), 4U);  // inside 历: next character
    EXPECT_FALSE(digit.firstMatch(text, 5));
    EXPECT_FALSE(digit.firstMatch(text, 500));
}

TEST(Regex, ReplacesWhiteSpaceAndGroups) {
    const Regex space("\\s+");
    EXPECT_EQ(space.replaceAll("每 周\xE3\x80\x80一\n,\t三  9 : 00", ""), "每周一,三9:00");
    const Regex date("(?<month>[0-9]+)月(?<day>[0-9]+)日");
    EXPECT_EQ(date.replaceAll("3月8日和12月25日", "${day}/$1"), "8/3和25/12");
    EXPECT_EQ(date.replaceAll("3月8日", "\\$1 \\\\"), "$1 \\");
    EXPECT_EQ(Regex("(a)|(b)").replaceAll("ab", "[$1$2]"), "[a][b]");
    EXPECT_EQ(Regex("(a)").replaceAll("aa", "$10"), "a0a0");  // "$1" then "0": no group 10
    EXPECT_EQ(errorKind([&] { date.replaceAll("3月8日", "$3"); }),
              RegexError::Kind::invalidPattern);
    EXPECT_EQ(errorKind([&] { date.replaceAll("3月8日", "${year}"); }),
              RegexError::Kind::invalidPattern);
    EXPECT_EQ(errorKind([&] { date.replaceAll("3月8日", "$x"); }),
              RegexError::Kind::invalidPattern);
}

TEST(Regex, MatchesCaseInsensitively) {
    Regex::Options options;
    options.caseInsensitive = true;
    const Regex word("^report-ÄÖ$", options);
    EXPECT_TRUE(word.firstMatch("REPORT-äö"));
    EXPECT_FALSE(Regex("^report$").firstMatch("REPORT"));
}

TEST(Regex, KeepsIllFormedInputBytes) {
    const std::string text =
        "a\xFF"
        "b\xFE";
    const auto match = Regex("a.b").firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->text(),
              "a\xFF"
              "b");
    EXPECT_EQ(match->end(), 3U);
    EXPECT_EQ(Regex("b").replaceAll(text, "c"),
              "a\xFF"
              "c\xFE");
}

TEST(Regex, RejectsInvalidPatterns) {
    EXPECT_EQ(errorKind([] { Regex("("); }), RegexError::Kind::invalidPattern);
    EXPECT_EQ(errorKind([] { Regex("[a-"); }), RegexError::Kind::invalidPattern);
    EXPECT_EQ(errorKind([] { Regex("\xFF"); }), RegexError::Kind::invalidPattern);
}

TEST(Regex, StopsCatastrophicBacktrackingAtTheTimeLimit) {
    const std::string hostile = std::string(40, 'a') + "b";
    Regex::Options options;
    options.timeLimit = 1;
    const Regex small("(a+)+$", options);
    EXPECT_EQ(errorKind([&] { small.firstMatch(hostile); }), RegexError::Kind::timeLimitExceeded);
    EXPECT_EQ(errorKind([&] { small.allMatches(hostile); }), RegexError::Kind::timeLimitExceeded);
    EXPECT_EQ(errorKind([&] { small.replaceAll(hostile, ""); }),
              RegexError::Kind::timeLimitExceeded);
    // The matcher is usable again afterwards.
    EXPECT_EQ(small.firstMatch("aaa")->text(), "aaa");
    // The default limit also ends the search.
    EXPECT_EQ(errorKind([&] { Regex("(a+)+$").firstMatch(hostile); }),
              RegexError::Kind::timeLimitExceeded);
}

}  // namespace
}  // namespace velto::base
