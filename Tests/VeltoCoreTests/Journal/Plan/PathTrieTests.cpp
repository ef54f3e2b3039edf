#include "VeltoCore/Journal/Plan/PathTrie.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace velto::core {
namespace {

// The components of a text as the trie reads it: "/"-separated, empty ones skipped.
std::string normalised(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) out += "/" + text.substr(start, slash - start);
        start = slash + 1;
    }
    return out.empty() ? "/" : out;
}

TEST(PathTrie, EverySpellingOfAPathReachesItsOneValue) {
    // Asked in orders that go in and out of the last folder asked, under spellings that
    // share its text as a prefix without being inside it.
    const std::vector<std::string> sequence = {
        "/a/b/c",   "/a/b/d",     "/a/b",       "/a/bc",    "/a/b/c", "/a//b/e",   "/a/b/",
        "/a/b/c/d", "/a/b/c",     "/",          "/a",       "/a/b/f", "/ab",       "/a/b//",
        "//a/b/g",  "/a/b/c/d/e", "/a/b/c/d/f", "/a/b/c/d", "/x/y",   "/a/b/c/dd", "/a/b/c/d"};
    PathTrie<int> trie;
    std::map<std::string, int> expected;
    int next = 1;
    for (const auto& path : sequence) {
        SCOPED_TRACE(path);
        int& value = trie[path];
        int& wanted = expected[normalised(path)];
        EXPECT_EQ(value, wanted);
        value = wanted = next++;
    }
    for (const auto& [path, value] : expected) {
        ASSERT_TRUE(trie.find(path)) << path;
        EXPECT_EQ(*trie.find(path), value) << path;
    }
}

TEST(PathTrie, MatchesAMapOverRandomPaths) {
    std::mt19937 random(42);
    const char* names[] = {"a", "b", "ab", "", "c"};
    PathTrie<int> trie;
    std::map<std::string, int> expected;
    for (int i = 0; i < 5000; ++i) {
        std::string path;
        int depth = static_cast<int>(random() % 5);
        for (int d = 0; d < depth; ++d)
            path += std::string("/") + names[random() % 5];
        if (path.empty() || random() % 7 == 0) path += "/";
        int& value = trie[path];
        int& wanted = expected[normalised(path)];
        ASSERT_EQ(value, wanted) << path << " at " << i;
        value = wanted = i + 1;
    }
    for (const auto& [path, value] : expected) {
        std::vector<int> seen;
        trie.walk(path, [&](std::size_t, const int& found) {
            seen.push_back(found);
            return true;
        });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), value) << path;
    }
}

}  // namespace
}  // namespace velto::core
