#include "PlanFixture.hpp"
#include "VeltoCore/Editor/EditorError.hpp"

namespace velto::core::plantest {
namespace {

using K = PlanStep::Kind;

StoredPath inLibrary(std::string_view relative) {
    return StoredPath::library(storage::RelativePath(relative));
}

TEST(PlanMerge, AMissingTargetReceivesTheWholeSourceInOneMove) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "a", "a");
    test::writeFile(f.lib / "src" / "sub" / "b", "b");
    auto builder = f.builder();
    builder.mergeDirectory(f.lib / "src", f.lib / "new" / "dst", true);
    ASSERT_EQ(kinds(builder.plan()), (std::vector<K>{K::mkdir, K::move}));
    EXPECT_EQ(builder.plan().steps[0].path, inLibrary("new"));
    EXPECT_EQ(builder.plan().steps[1].path, inLibrary("src"));
    EXPECT_EQ(*builder.plan().steps[1].to, inLibrary("new/dst"));
    EXPECT_TRUE(builder.contains(f.lib / "new" / "dst" / "sub" / "b"));
    EXPECT_FALSE(builder.contains(f.lib / "src"));
}

TEST(PlanMerge, AnExistingTargetGetsEachEntryByNameAndTheSourceIsRemoved) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "b", "new");
    test::writeFile(f.lib / "src" / "same", "same");
    test::writeFile(f.lib / "src" / "sub" / "c", "c");
    test::writeFile(f.lib / "src" / "sub" / "d", "d");
    test::writeFile(f.lib / "dst" / "same", "same");
    test::writeFile(f.lib / "dst" / "sub" / "d", "d");
    test::writeFile(f.lib / "dst" / "keep", "keep");
    auto builder = f.builder();
    builder.mergeDirectory(f.lib / "src", f.lib / "dst", true);
    const auto& steps = builder.plan().steps;
    // In name order: b moves, the identical "same" is dropped from the source, "sub" is
    // merged in turn (c moves, the identical d is dropped, sub removed), then src removed.
    ASSERT_EQ(kinds(builder.plan()),
              (std::vector<K>{K::move, K::write, K::move, K::write, K::rmdir, K::rmdir}));
    EXPECT_EQ(steps[0].path, inLibrary("src/b"));
    EXPECT_EQ(*steps[0].to, inLibrary("dst/b"));
    EXPECT_EQ(steps[1].path, inLibrary("src/same"));
    EXPECT_FALSE(steps[1].content);
    EXPECT_EQ(*steps[2].to, inLibrary("dst/sub/c"));
    EXPECT_EQ(steps[3].path, inLibrary("src/sub/d"));
    EXPECT_EQ(steps[4].path, inLibrary("src/sub"));
    EXPECT_EQ(steps[5].path, inLibrary("src"));
    EXPECT_EQ(builder.data(f.lib / "dst" / "b"), bytes("new"));
    EXPECT_TRUE(builder.contains(f.lib / "dst" / "keep"));
}

TEST(PlanMerge, ClashesFailWithANameConflictAtTheTarget) {
    const struct {
        const char* name;
        bool sourceIsFolder;
        bool targetIsFolder;
        const char* target;
        bool accepting;
    } cases[] = {
        {"different bytes", false, false, "other", true},
        {"identical bytes not accepted", false, false, "x", false},
        {"file onto folder", false, true, "", true},
        {"folder onto file", true, false, "x", true},
    };
    for (const auto& c : cases) {
        PlanFixture f;
        if (c.sourceIsFolder) {
            test::writeFile(f.lib / "src" / "e" / "inner", "x");
        } else {
            test::writeFile(f.lib / "src" / "e", "x");
        }
        if (c.targetIsFolder) {
            test::writeFile(f.lib / "dst" / "e" / "inner", "x");
        } else {
            test::writeFile(f.lib / "dst" / "e", c.target);
        }
        auto builder = f.builder();
        try {
            builder.mergeDirectory(f.lib / "src", f.lib / "dst", c.accepting);
            ADD_FAILURE() << c.name << ": merged";
        } catch (const EditorError& error) {
            EXPECT_EQ(error.kind(), EditorError::Kind::nameConflict) << c.name;
            EXPECT_EQ(error.url(), f.lib / "dst" / "e") << c.name;
        }
    }
}

}  // namespace
}  // namespace velto::core::plantest
