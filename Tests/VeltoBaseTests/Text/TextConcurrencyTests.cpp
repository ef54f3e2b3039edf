#include "VeltoBase/Text/Collation.hpp"
#include "VeltoBase/Text/Unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velto::base {
namespace {

// The cached ICU objects (transliterator, break iterator, collator) are per thread.
TEST(TextConcurrency, HelpersRunOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            int& failed = failures[static_cast<std::size_t>(t)];
            for (int i = 0; i < 50; ++i) {
                const std::string n = std::to_string(t * 50 + i);
                failed += hanToLatin("历史" + n) != "li shi" + n;
                failed += normalizeNFC("e\xCC\x81" + n) != "\xC3\xA9" + n;
                failed += caseFold("STRASSE" + n) != caseFold("straße" + n);
                failed += graphemeCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + n) != 1 + n.size();
                failed += compareLocalizedStandard("file2-" + n, "file10-" + n) != -1;
                failed += foldWidth("ＡＢＣ" + n) != "ABC" + n;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace velto::base
