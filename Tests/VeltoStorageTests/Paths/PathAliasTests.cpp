#include <gtest/gtest.h>

#include "VeltoStorage/Paths/CanonicalPath.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::storage {
namespace {

const PathAliasTable& mac = PathAliasTable::macOS();

TEST(PathAlias, FoldsTheMacOSPrivatePrefix) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/private/var/folders/x", "/var/folders/x"},
        {"/private/tmp/a", "/tmp/a"},
        {"/private/var", "/private/var"},
        {"/private/tmp", "/private/tmp"},
        {"/private/etc/hosts", "/private/etc/hosts"},
        {"/var/x", "/var/x"},
        {"/privatevar/x", "/privatevar/x"},
        {"/Private/var/x", "/Private/var/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathAlias::fold(c.in, mac), c.out) << c.in;
}

TEST(PathAlias, UnfoldsTheMacOSAliases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/var", "/private/var"},
        {"/tmp/x", "/private/tmp/x"},
        {"/tmp", "/private/tmp"},
        {"/variable/x", "/variable/x"},
        {"/private/var/x", "/private/var/x"},
        {"/Volumes/x", "/Volumes/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathAlias::unfold(c.in, mac), c.out) << c.in;
}

TEST(PathAlias, PlatformTableChangesNothingOnLinux) {
    EXPECT_TRUE(PathAliasTable::platform().entries.empty());
    for (const char* text : {"/private/var/folders/x", "/tmp/x", "/var", "/home/u"}) {
        EXPECT_EQ(PathAlias::fold(text), text);
        EXPECT_EQ(PathAlias::unfold(text), text);
    }
}

TEST(PathAlias, RelativeFindsPathsBelowARoot) {
    struct Case {
        const char* url;
        const char* root;
        const PathAliasTable* table;
        std::optional<std::string> expected;
    } cases[] = {
        {"/private/var/folders/a/b", "/var/folders", &mac, "a/b"},
        {"/var/folders/a", "/private/var/folders", &mac, "a"},
        {"/private/var/folders/a", "/var/folders", &PathAliasTable::platform(), std::nullopt},
        {"/lib/x", "/lib/x", nullptr, ""},
        {"/lib/x/", "/lib/x", nullptr, ""},
        {"/lib/x", "/lib/./x/", nullptr, ""},
        {"/a/bc", "/a/b", nullptr, std::nullopt},
        {"/a", "/a/b", nullptr, std::nullopt},
        {"/A/b", "/a", nullptr, std::nullopt},
        {"/x", "/", nullptr, std::nullopt},
        {"/", "/", nullptr, ""},
        {"/r/x/../y", "/r", nullptr, "y"},
        {"/r//x///y", "/r", nullptr, "x/y"},
        {"relative/x", "/r", nullptr, std::nullopt},
        {"/r/x", "r", nullptr, std::nullopt},
        {"/r/bad\xFF", "/r", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const PathAliasTable& table = c.table ? *c.table : PathAliasTable::platform();
        auto result = PathAlias::relative(c.url, c.root, table);
        if (!c.expected) {
            EXPECT_FALSE(result) << c.url << " in " << c.root;
        } else {
            ASSERT_TRUE(result) << c.url << " in " << c.root;
            EXPECT_EQ(result->string(), *c.expected) << c.url << " in " << c.root;
        }
    }
}

TEST(PathAlias, RelativeComparesUnderCanonicalEquivalenceAndKeepsTheCallersSpelling) {
    const std::string composed = "/lib/caf\xC3\xA9";
    const std::string decomposed = "/lib/cafe\xCC\x81";
    auto rel = PathAlias::relative(decomposed + "/n\xCC\x83", composed);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->string(), "n\xCC\x83");
}

TEST(PathAlias, Rebase) {
    EXPECT_EQ(PathAlias::rebase("/old/a/b", "/old", "/new"), "/new/a/b");
    EXPECT_EQ(PathAlias::rebase("/old", "/old", "/new"), "/new");
    EXPECT_EQ(PathAlias::rebase("/other/a", "/old", "/new"), "/other/a");
    EXPECT_EQ(PathAlias::rebase("/older/a", "/old", "/new"), "/older/a");
}

TEST(PathAlias, Standardized) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a/", "/a"},
        {"/a/./b/../c", "/a/c"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a//b", "/a/b"},
        {"a/../b", "b"},
        {"../a", "../a"},
        {"", ""},
        {".", "."},
        {"a/..", "."},
        {"../../a/..", "../.."},
        {"/a/b", "/a/b"},
        {"a/b/", "a/b"},
        {"/a/.b/..c", "/a/.b/..c"},
        {"/a/b/../../..", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathAlias::standardized(c.in), c.out) << c.in;
}

TEST(PathRoot, AnswersAsRelativeDoesForCanonicalPaths) {
    struct Case {
        const char* url;
        const char* root;
        std::optional<std::string> expected;
    } cases[] = {
        {"/lib/x", "/lib/x", ""},
        {"/lib/x/a/b", "/lib/x/", "a/b"},
        {"/lib/x/a", "/lib/./x", "a"},
        {"/a/bc", "/a/b", std::nullopt},
        {"/a", "/a/b", std::nullopt},
        {"/A/b", "/a", std::nullopt},
        {"/x", "/", std::nullopt},
        {"/", "/", ""},
        {"/lib/caf\xC3\xA9/n\xCC\x83", "/lib/cafe\xCC\x81", "n\xCC\x83"},
        {"/lib/\xE2\x84\xAA/a", "/lib/K", "a"},  // KELVIN SIGN composes to K
        {"/r/bad\xFF", "/r", std::nullopt},
        {"relative", "/r", std::nullopt},
        {"/r/x", "r", std::nullopt},
    };
    for (const auto& c : cases) {
        PathRoot root(c.root);
        std::string canonical = PathAlias::canonical(std::string_view(c.url));
        auto result = root.relative(canonical);
        EXPECT_EQ(result.has_value(), c.expected.has_value()) << c.url << " in " << c.root;
        if (result && c.expected) {
            EXPECT_EQ(result->string(), *c.expected) << c.url;
        }
        auto general = PathAlias::relative(c.url, c.root);
        EXPECT_EQ(general.has_value(), result.has_value()) << c.url << " in " << c.root;
        if (general && result) {
            EXPECT_EQ(*general, *result) << c.url;
        }
    }
    PathRoot root("/lib/x");
    EXPECT_EQ(root.below("/lib/x/a/b"), 6u);
    EXPECT_EQ(root.below("/lib/x"), 6u);
    EXPECT_EQ(root.text(), "/lib/x");
}

TEST(PathAlias, CanonicalStandardisesAndFolds) {
    EXPECT_EQ(PathAlias::canonical(std::string_view("/a//b/./c/../d/")), "/a/b/d");
    EXPECT_EQ(PathAlias::canonical(std::string_view("/private/tmp/a/./b"), mac), "/tmp/a/b");
    EXPECT_EQ(PathAlias::canonical(std::string_view("/private/tmp/a")), "/private/tmp/a");
}

TEST(CanonicalPath, IsTheFoldedStandardisedText) {
    EXPECT_EQ(CanonicalPath("/tmp/a/./b/../c").string(), "/tmp/a/c");
    EXPECT_EQ(CanonicalPath("/lib/x/").description(), "/lib/x");
    EXPECT_EQ(CanonicalPath("/lib/caf\xC3\xA9"), CanonicalPath("/lib/cafe\xCC\x81"));
    EXPECT_EQ(CanonicalPath("/lib/caf\xC3\xA9").hash(), CanonicalPath("/lib/cafe\xCC\x81").hash());
    EXPECT_NE(CanonicalPath("/lib/a"), CanonicalPath("/lib/A"));
}

}  // namespace
}  // namespace velto::storage
