#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "VeltoCoreTests/Schedule/ScheduleTestSupport.hpp"
#include "VeltoCore/Schedule/TriggerParser.hpp"

namespace velto::core {
namespace {

using Rule = Schedule::Rule;

TEST(TriggerParser, AcceptedForms) {
    struct Case {
        std::string text;
        Schedule expected;
    };
    const Case cases[] = {
        // Day prefixes, with and without a time.
        {"每天", {Rule::daily(), 9, 0}},
        {"每日", {Rule::daily(), 9, 0}},
        {"每日 8:30", {Rule::daily(), 8, 30}},
        {"每天09:00", {Rule::daily(), 9, 0}},
        {"每天 0:00", {Rule::daily(), 0, 0}},
        {"每天23:59", {Rule::daily(), 23, 59}},
        {"每个工作日 9:00", {Rule::weekdays(), 9, 0}},
        {"每个工作日", {Rule::weekdays(), 9, 0}},
        {"工作日9:00", {Rule::weekdays(), 9, 0}},
        {"每工作日", {Rule::weekdays(), 9, 0}},
        {"每工作日下午6点", {Rule::weekdays(), 18, 0}},
        // Weekly: names separated by "、" or ",", optionally repeating 周 or 每周.
        {"每周一、三、五 10:00", {Rule::weekly({1, 3, 5}), 10, 0}},
        {"每周一,周三,每周五", {Rule::weekly({1, 3, 5}), 9, 0}},
        {"每周一、三 下午3点", {Rule::weekly({1, 3}), 15, 0}},
        {"每周日", {Rule::weekly({7}), 9, 0}},
        {"每周天", {Rule::weekly({7}), 9, 0}},
        {"每周一、一", {Rule::weekly({1}), 9, 0}},
        {"每周日、天", {Rule::weekly({7}), 9, 0}},
        {"每周六、日 下午3点半", {Rule::weekly({6, 7}), 15, 30}},
        {"每周二、四、六8点", {Rule::weekly({2, 4, 6}), 8, 0}},
        {"每周一、二、三、四、五、六、日", {Rule::weekly({1, 2, 3, 4, 5, 6, 7}), 9, 0}},
        // Monthly and yearly.
        {"每月15号", {Rule::monthly(15), 9, 0}},
        {"每月15号下午3点半", {Rule::monthly(15), 15, 30}},
        {"每月31日", {Rule::monthly(31), 9, 0}},
        {"每月1号 0:00", {Rule::monthly(1), 0, 0}},
        {"每月01日", {Rule::monthly(1), 9, 0}},
        {"每年3月8日", {Rule::yearly(3, 8), 9, 0}},
        {"每年2月29日", {Rule::yearly(2, 29), 9, 0}},
        {"每年12月25号 8点", {Rule::yearly(12, 25), 8, 0}},
        {"每年1月31日23:30", {Rule::yearly(1, 31), 23, 30}},
        // A bare time means every day.
        {"9点", {Rule::daily(), 9, 0}},
        {"21:30", {Rule::daily(), 21, 30}},
        {"3点", {Rule::daily(), 3, 0}},
        {"15点", {Rule::daily(), 15, 0}},
        {"0点", {Rule::daily(), 0, 0}},
        {"09:00", {Rule::daily(), 9, 0}},
        // Morning and afternoon on a 12-hour clock.
        {"上午12点", {Rule::daily(), 0, 0}},
        {"下午12点", {Rule::daily(), 12, 0}},
        {"下午3点", {Rule::daily(), 15, 0}},
        {"上午9点", {Rule::daily(), 9, 0}},
        {"上午1点半", {Rule::daily(), 1, 30}},
        {"下午11点59分", {Rule::daily(), 23, 59}},
        {"12点半", {Rule::daily(), 12, 30}},
        // Minutes after 点, with or without 分.
        {"9点5", {Rule::daily(), 9, 5}},
        {"9点05分", {Rule::daily(), 9, 5}},
        {"9点5分", {Rule::daily(), 9, 5}},
        {"9点0分", {Rule::daily(), 9, 0}},
        // Full-width forms fold to ASCII.
        {"９：３０", {Rule::daily(), 9, 30}},
        {"每周一，三", {Rule::weekly({1, 3}), 9, 0}},
        {"每月１５日", {Rule::monthly(15), 9, 0}},
        {"每年１２月２５日　１０：００", {Rule::yearly(12, 25), 10, 0}},
        {"１０点", {Rule::daily(), 10, 0}},
        // White space anywhere is ignored, line breaks and the ideographic space included.
        {"每 周 一 , 三   9 : 00", {Rule::weekly({1, 3}), 9, 0}},
        {"  每天\n9:00\t", {Rule::daily(), 9, 0}},
        {"\r\n每个工作日\r\n", {Rule::weekdays(), 9, 0}},
    };
    for (const Case& c : cases) {
        const auto parsed = TriggerParser::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
        EXPECT_TRUE(parsed->isValid()) << c.text;
    }
}

TEST(TriggerParser, UnicodeWhiteSpaceIsRemoved) {
    const auto parsed = TriggerParser::parse("每\u3000天\u00a0下午\u20033点\u2028");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, Schedule(Rule::daily(), 15, 0));
}

TEST(TriggerParser, RefusedForms) {
    const std::string refused[] = {
        // Weekdays must be named and separated.
        "每周一三五",
        "每周一至五",
        "每周一、",
        "每周9点",
        "每周",
        "每周一、、三",
        "每周1",
        "周一",
        // Days out of range, or not a date at all.
        "每月0号",
        "每月32日",
        "每月15",
        "每月15号9",
        "每月100日",
        "每年2月30日",
        "每年13月1日",
        "每年0月1日",
        "每年4月31日",
        "每年3月",
        // Once a day part is taken, a bad time part ends the parse.
        "每年3月8日下午13点",
        "每天每天",
        "每个工作日明天",
        // Times that do not read, or are out of range.
        "25:00",
        "24:00",
        "9:60",
        "9:5",
        "9:000",
        "123:00",
        "9点60",
        "9点75分",
        "9点半钟",
        "9点半分",
        "下午0点",
        "上午13点",
        "下午15点",
        "上午",
        "点",
        ":30",
        // Words outside the language.
        "晚上8点",
        "早上9点",
        "中午12点",
        "三点",
        "每天9点钟",
        "每天提醒我",
        "随便什么时候",
        "每周一到周五",
        "每小时",
        "工作日 9:00 和 10:00",
        // Digits other than 0-9 are not numbers here.
        "\u0669:00",
        // Nothing at all.
        "",
        "   ",
        "\u3000\n\t",
        // Not UTF-8.
        "每天\xff",
        std::string("每天\0"
                    "9:00",
                    11),
    };
    for (const std::string& text : refused) {
        const auto parsed = TriggerParser::parse(text);
        EXPECT_FALSE(parsed.has_value()) << text << " -> " << parsed->displayText();
    }
}

TEST(TriggerParser, LongTextsEndWithoutFailing) {
    std::string manyDays = "每周一";
    for (int i = 0; i < 5000; ++i)
        manyDays += "、二";
    manyDays += " 8:00";
    const auto parsed = TriggerParser::parse(manyDays);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, Schedule(Rule::weekly({1, 2}), 8, 0));

    EXPECT_FALSE(TriggerParser::parse(std::string(200000, ' ') + "x").has_value());
    EXPECT_FALSE(TriggerParser::parse("每天" + std::string(100000, '9')).has_value());
}

}  // namespace
}  // namespace velto::core
