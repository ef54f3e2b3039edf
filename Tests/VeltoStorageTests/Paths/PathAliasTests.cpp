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
        {"/", "/"},      {"//", "/"},       {"/a/", "/a"},   {"/a/./b/../c", "/a/c"}, {"/..", "/"},
        {"/../a", "/a"}, {"/a//b", "/a/b"}, {"a/../b", "b"}, {"../a", "../a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathAlias::standardized(c.in), c.out) << c.in;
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
