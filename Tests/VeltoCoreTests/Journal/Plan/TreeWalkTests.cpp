#include <sys/stat.h>

#include "PlanFixture.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"

namespace velto::core::plantest {
namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(TreeWalk, ReadsRootFirstDepthFirst) {
    test::TempDir temp;
    fs::create_directories(temp / "empty");
    ::chmod((temp / "empty").c_str(), 0750);
    auto empty = TreeManifest::read(realFiles(), temp / "empty");
    ASSERT_EQ(empty.entries.size(), 1u);
    EXPECT_EQ(empty.entries[0], (TreeManifest::Entry{"", 0, std::nullopt, 0750}));

    test::writeFile(temp / "t" / "a" / "b", "b");
    test::writeFile(temp / "t" / "a" / "c", "");
    test::writeFile(temp / "t" / "d", "dd");
    test::writeFile(temp / "t" / ".h", "h");
    auto manifest = TreeManifest::read(realFiles(), temp / "t");
    std::vector<std::string> paths;
    for (const auto& e : manifest.entries)
        paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"", ".h", "a", "a/b", "a/c", "d"}));
    EXPECT_EQ(manifest.entries[4].sha256, kEmptyDigest);
    EXPECT_NO_THROW(manifest.validate());
    EXPECT_TRUE(manifest.matches(realFiles(), temp / "t"));
}

TEST(TreeWalk, MatchesAndSuperset) {
    test::TempDir temp;
    test::writeFile(temp / "src" / "a", "a");
    test::writeFile(temp / "src" / "b", "b");
    auto manifest = TreeManifest::read(realFiles(), temp / "src");
    struct Case {
        std::function<void(const fs::path&)> change;
        bool matches, superset;
    };
    const Case cases[] = {
        {[](const fs::path&) {}, true, true},
        {[](const fs::path& d) { test::writeFile(d / "extra", ""); }, false, false},
        {[](const fs::path& d) { fs::remove(d / "b"); }, false, true},
        {[](const fs::path& d) { test::writeFile(d / "a", "other"); }, false, false},
        {[](const fs::path& d) { ::chmod((d / "a").c_str(), 0600); }, false, false},
        {[](const fs::path& d) { test::writeFile(d / ".velto-complete", "m"); }, true, true},
        {[](const fs::path& d) { fs::create_directories(d / ".velto-complete"); }, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto copy = temp / ("copy" + std::to_string(n++));
        fs::copy(temp / "src", copy, fs::copy_options::recursive);
        c.change(copy);
        EXPECT_EQ(manifest.matches(realFiles(), copy), c.matches) << n;
        EXPECT_EQ(manifest.isSuperset(realFiles(), copy), c.superset) << n;
    }
    EXPECT_TRUE(manifest.isSuperset(realFiles(), temp / "nothing"));
    EXPECT_FALSE(manifest.matches(realFiles(), temp / "nothing"));
}

TEST(TreeWalk, Refusals) {
    test::TempDir temp;
    test::writeFile(temp / "marked" / ".velto-complete", "");
    test::writeFile(temp / "deep" / "x" / ".velto-complete", "");
    test::writeFile(temp / "linked" / "a", "");
    fs::create_symlink("/etc", temp / "linked" / "l");
    test::writeFile(temp / "file", "");
    struct Case {
        fs::path root;
        JournalError::Kind kind;
    };
    const Case cases[] = {
        {temp / "marked", JournalError::Kind::conflict},
        {temp / "deep", JournalError::Kind::conflict},
        {temp / "linked", JournalError::Kind::unsafePath},
        {temp / "file", JournalError::Kind::unsafePath},
        {temp / "missing", JournalError::Kind::conflict},
    };
    for (const auto& c : cases) {
        auto failure = journalFailure([&] { TreeManifest::read(realFiles(), c.root); });
        ASSERT_TRUE(failure) << c.root;
        EXPECT_EQ(failure->kind(), c.kind) << c.root;
    }
    // Below the top of a copy the marker name is refused as well.
    TreeManifest manifest{{{"", 0, std::nullopt, 0755}}};
    EXPECT_EQ(journalFailure([&] { manifest.matches(realFiles(), temp / "deep"); })->kind(),
              JournalError::Kind::conflict);
}

}  // namespace
}  // namespace velto::core::plantest
