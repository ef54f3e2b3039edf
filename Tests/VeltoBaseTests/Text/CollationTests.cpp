#include "VeltoBase/Text/Collation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace velto::base {
namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

// Each list is in the expected order.
const std::vector<std::vector<std::string>> kOrderedLists = {
    {"a1", "a2", "a10", "a100"},
    {"file2.txt", "file10.txt", "file10b.txt", "file11.txt"},
    {"第2章", "第10章", "第100章"},
    {"ab", "Ab", "abc", "Ac"},  // case only breaks ties; lower case first
    {"report", "Report", "REPORT", "reports"},
    {"ab", "ａｂ", "ac"},  // full-width letters sort with their ASCII forms
    {"facade",
     "fa\xC3\xA7"
     "ade",
     "facades"},                                        // accents only break ties
    {"zebra", "阿姨", "北京", "李四", "王五", "张三"},  // Latin, then Han by pinyin
    {"_draft", "1 notes", "2 notes", "10 notes", "notes"},
};

TEST(Collation, OrdersLikeAFileBrowser) {
    for (const auto& list : kOrderedLists) {
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            EXPECT_EQ(compareLocalizedStandard(list[i], list[i + 1]), -1)
                << list[i] << " < " << list[i + 1];
            EXPECT_EQ(compareLocalizedStandard(list[i + 1], list[i]), 1)
                << list[i + 1] << " > " << list[i];
        }
        std::vector<std::string> shuffled(list.rbegin(), list.rend());
        sortLocalizedStandard(shuffled);
        EXPECT_EQ(shuffled, list);
    }
}

TEST(Collation, IsATotalOrderConsistentWithSortKeys) {
    // Case and width variants, á decomposed and precomposed, numbers with leading zeros,
    // ill-formed bytes and a real U+FFFD.
    std::vector<std::string> names = {
        "ab",     "Ab", "AB", "ａｂ", "a\xCC\x81", "\xC3\xA1", "file2", "file02", "file002",
        "file10", "",   " ",  "历史", "歷史",      "\xFF",     "\xFE",  "a\xFF",  "\xEF\xBF\xBD"};
    for (const auto& list : kOrderedLists) {
        names.insert(names.end(), list.begin(), list.end());
    }
    for (const std::string& a : names) {
        EXPECT_EQ(compareLocalizedStandard(a, a), 0);
        for (const std::string& b : names) {
            const int byCompare = compareLocalizedStandard(a, b);
            const int byKey =
                sign(localizedStandardSortKey(a).compare(localizedStandardSortKey(b)));
            EXPECT_EQ(byCompare, byKey)
                << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
            EXPECT_EQ(byCompare, -compareLocalizedStandard(b, a));
            if (a != b) {
                EXPECT_NE(byCompare, 0)
                    << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
            }
        }
    }
}

TEST(Collation, SortIsDeterministicWhateverTheInputOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back("file" + std::to_string(i % 37) + (i % 2 ? "A" : "a"));
        names.push_back("文件" + std::to_string(i));
    }
    std::vector<std::string> first = names;
    sortLocalizedStandard(first);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end(), [](const auto& a, const auto& b) {
        return compareLocalizedStandard(a, b) < 0;
    }));
    std::mt19937 random(7);
    std::shuffle(names.begin(), names.end(), random);
    sortLocalizedStandard(names);
    EXPECT_EQ(names, first);
}

}  // namespace
}  // namespace velto::base
