#include <gtest/gtest.h>

#include <unordered_set>

#include "VeltoStorage/Paths/RelativePath.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {
namespace {

using Components = std::vector<std::string>;

// Precomposed "é" and "e" + combining acute accent.
const std::string kComposed = "caf\xC3\xA9";
const std::string kDecomposed = "cafe\xCC\x81";

TEST(RelativePath, TextSplitsIntoComponents) {
    struct Case {
        std::string text;
        Components components;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a/b", {"a", "b"}},
        {"...", {"..."}},
        {".hidden/x y", {".hidden", "x y"}},
        {"笔记/" + kComposed, {"笔记", kComposed}},
    };
    for (const auto& c : cases) {
        RelativePath path(c.text);
        EXPECT_EQ(path.components(), c.components) << c.text;
        EXPECT_EQ(path.string(), c.text);
        EXPECT_EQ(path.description(), c.text);
    }
    EXPECT_TRUE(RelativePath("").isRoot());
    EXPECT_EQ(RelativePath(""), RelativePath::root());
}

TEST(RelativePath, RefusesUnsafeTextWithTheWholeText) {
    const std::string cases[] = {"/a",
                                 "a/",
                                 "a//b",
                                 "./a",
                                 "a/./b",
                                 "a/../b",
                                 "..",
                                 ".",
                                 "/",
                                 "//",
                                 std::string("a\0b", 3),
                                 "a/\xFF\xFE" /* not UTF-8 */};
    for (const auto& text : cases) {
        try {
            RelativePath path{std::string_view(text)};
            ADD_FAILURE() << "accepted " << text;
        } catch (const StorageError& error) {
            EXPECT_EQ(error, StorageError::invalidRelativePath(text));
        }
    }
}

TEST(RelativePath, ComponentsAreValidatedAndJoinedInTheError) {
    struct Case {
        Components components;
        std::string payload;
    } cases[] = {
        {{"a/b"}, "a/b"},
        {{"a", ""}, "a/"},
        {{"x", ".."}, "x/.."},
        {{"."}, "."},
        {{std::string("n\0ul", 4)}, std::string("n\0ul", 4)},
    };
    for (const auto& c : cases) {
        try {
            RelativePath path(c.components);
            ADD_FAILURE() << "accepted " << c.payload;
        } catch (const StorageError& error) {
            EXPECT_EQ(error, StorageError::invalidRelativePath(c.payload));
        }
    }
    EXPECT_TRUE(RelativePath(Components{}).isRoot());
    EXPECT_EQ(RelativePath(Components{"...", ".x", "a b", "ü"}).string(), ".../.x/a b/ü");
}

TEST(RelativePath, CanonicallyEquivalentComponentsAreEqualAndHashEqually) {
    RelativePath composed("notes/" + kComposed);
    RelativePath decomposed("notes/" + kDecomposed);
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(composed.hash(), decomposed.hash());
    std::unordered_set<RelativePath> set{composed};
    EXPECT_TRUE(set.contains(decomposed));
    EXPECT_NE(RelativePath("a/b"), RelativePath("a"));
    EXPECT_NE(RelativePath("a/b"), RelativePath("a/B"));
}

TEST(RelativePath, RootAppendingAndResolving) {
    const std::filesystem::path base = "/base/folder";
    EXPECT_EQ(RelativePath::root().resolved(base), base);
    EXPECT_EQ(RelativePath("a/b").resolved(base), "/base/folder/a/b");
    RelativePath ab("a/b");
    EXPECT_EQ(ab.appending(RelativePath::root()), ab);
    EXPECT_EQ(RelativePath::root().appending(ab), ab);
    EXPECT_EQ(ab.appending(RelativePath("c")).string(), "a/b/c");
}

TEST(RelativePath, JsonFormIsTheTextForm) {
    EXPECT_EQ(RelativePath::root().string(), "");
    EXPECT_EQ(RelativePath::decode(""), RelativePath::root());
    EXPECT_EQ(RelativePath::decode("Notes/a.md").components(), (Components{"Notes", "a.md"}));
    EXPECT_THROW(RelativePath::decode("a//b"), StorageError);
}

}  // namespace
}  // namespace velto::storage
