#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"

#include "PlanFixture.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"

namespace velto::core::plantest {
namespace {

TEST(PlanBuilder, SubjectsAndEmptiness) {
    PlanFixture f;
    auto a = base::Uuid::random(), b = base::Uuid::random(), c = base::Uuid::random();
    auto builder = f.builder(false, {a, b, a});
    EXPECT_EQ(builder.plan().subjects, (std::vector<base::Uuid>{a, b}));
    builder.subject(b);
    builder.subject(c);
    EXPECT_EQ(builder.plan().subjects, (std::vector<base::Uuid>{a, b, c}));
    EXPECT_TRUE(builder.isEmpty());
    builder.requireContent(f.lib / "missing");
    builder.fixup(a, f.lib / "x", f.lib / "y");
    EXPECT_TRUE(builder.isEmpty());
    PlanBuilderTestAccess::append(builder, PlanStep{});
    EXPECT_FALSE(builder.isEmpty());
}

TEST(PlanBuilder, StoreChoosesTheBase) {
    PlanFixture f;
    fs::create_directories(f.bubbles / f.bubbleId.uuidString());
    struct Case {
        fs::path url;
        std::optional<StoredPath> stored;  // nothing: unsafe
    };
    const Case cases[] = {
        {f.internal() / "notes" / "a.md",
         StoredPath::bubble(f.bubbleId, storage::RelativePath("notes/a.md"))},
        {f.internal(), StoredPath::bubble(f.bubbleId)},
        {f.bubbles / f.bubbleId.uuidString() / "a.md", std::nullopt},
        {f.storage() / "journal" / "x",
         StoredPath::libraryStorage(storage::RelativePath("journal/x"))},
        {f.lib / "a" / "b.txt", StoredPath::library(storage::RelativePath("a/b.txt"))},
        {f.lib, StoredPath::library()},
        {f.lib / "." / "c", StoredPath::library(storage::RelativePath("c"))},
        {f.temp / "elsewhere", std::nullopt},
        {f.lib / ".." / "lib" / "a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto builder = f.builder();
        if (c.stored) {
            EXPECT_EQ(PlanBuilderTestAccess::store(builder, c.url, false), *c.stored) << c.url;
            EXPECT_EQ(PlanBuilder::comparedKey(builder.resolve(*c.stored)),
                      PlanBuilder::comparedKey(c.url));
        } else {
            auto failure =
                journalFailure([&] { PlanBuilderTestAccess::store(builder, c.url, false); });
            ASSERT_TRUE(failure) << c.url;
            EXPECT_EQ(failure->kind(), JournalError::Kind::unsafePath);
        }
    }
    auto builder = f.builder();
    PlanBuilderTestAccess::store(builder, f.internal() / "x", false);
    EXPECT_EQ(builder.plan().subjects, std::vector<base::Uuid>{f.bubbleId});
}

TEST(PlanBuilder, SpecialDirectoriesAreDirectoryOnlyScopesUntilAllowed) {
    PlanFixture f;
    auto inbox = f.package / "inbox";
    auto builder = f.builder();
    EXPECT_EQ(PlanBuilderTestAccess::store(builder, inbox, true), StoredPath::scope(0));
    EXPECT_EQ(PlanBuilderTestAccess::store(builder, inbox, true), StoredPath::scope(0));
    EXPECT_EQ(PlanBuilderTestAccess::store(builder, f.bubbles, true), StoredPath::scope(1));
    EXPECT_EQ(PlanBuilderTestAccess::store(builder, f.bubbles, true), StoredPath::scope(1));
    EXPECT_EQ(builder.plan().scopes.size(), 2u);
    EXPECT_EQ(
        journalFailure([&] { PlanBuilderTestAccess::store(builder, inbox / "a", false); })->kind(),
        JournalError::Kind::unsafePath);
    builder.allow(inbox);
    EXPECT_EQ(PlanBuilderTestAccess::store(builder, inbox / "a", false),
              StoredPath::scope(0, storage::RelativePath("a")));
    builder.allow(f.temp / "other" / ".");
    builder.allow(f.temp / "other");
    EXPECT_EQ(builder.plan().scopes.size(), 3u);
}

TEST(PlanBuilder, OutdatedContextRefusesTheVisibleLibrary) {
    PlanFixture f;
    test::writeFile(f.internal() / "a", "x");
    test::writeFile(f.lib / "a", "x");
    auto builder = f.builder(true);
    EXPECT_THROW(builder.requireContent(f.lib / "a"), LibrarySessionError);
    EXPECT_TRUE(builder.plan().preconditions.empty());
    builder.requireContent(f.internal() / "a");
    EXPECT_EQ(builder.plan().preconditions.size(), 1u);
    EXPECT_THROW(builder.checkFrame(f.bubbles, true), LibrarySessionError);
    EXPECT_THROW(builder.data(f.lib / "a"), LibrarySessionError);
    EXPECT_EQ(builder.data(f.internal() / "a"), bytes("x"));
    EXPECT_NO_THROW(builder.checkFrame(f.temp / "outside", false));
    EXPECT_THROW(builder.write(f.lib / "b", bytes("y")), LibrarySessionError);
    // Every target is checked before anything is planned.
    EXPECT_THROW(builder.writes({{f.internal() / "n", bytes("1")}, {f.lib / "n", bytes("2")}}),
                 LibrarySessionError);
    EXPECT_TRUE(builder.isEmpty());
}

TEST(PlanBuilder, Preconditions) {
    PlanFixture f;
    test::writeFile(f.lib / "f", "body");
    fs::create_directories(f.lib / "dir");
    test::writeFile(f.lib / "b" / ".velto-id", f.bubbleId.uuidString() + "\n");
    auto builder = f.builder();
    builder.requireContent(f.lib / "missing");
    builder.requireContent(f.lib / "f");
    EXPECT_EQ(journalFailure([&] { builder.requireContent(f.lib / "dir"); })->kind(),
              JournalError::Kind::conflict);
    builder.requireIdentity(f.lib / "b", f.bubbleId);
    builder.requireIdentity(f.lib / "f", std::nullopt);
    const auto& p = builder.plan().preconditions;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_FALSE(p[0].sha256);
    EXPECT_EQ(p[1].sha256, realFiles().digest(f.lib / "f"));
    EXPECT_EQ(p[2].identity->marker, f.bubbleId);
    EXPECT_EQ(p[3].identity->generation,
              storage::FileIdentity::read(*velto::test::realFileSystem(), f.lib / "f"));
    EXPECT_TRUE(p[1].holds(*realFileSystem(), builder.resolve(p[1].path),
                           TreeManifest::matcher(realFiles())));
}

TEST(PlanBuilder, CopiesAreIndependentValues) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "a", "a");
    auto builder = f.builder();
    builder.directory(f.lib / "one");
    PlanBuilder copy = builder;
    copy.copy(f.lib / "src", f.lib / "dst");
    builder.copy(f.lib / "src", f.lib / "other");
    EXPECT_EQ(copy.plan().steps.size(), 3u);
    EXPECT_EQ(builder.plan().steps.size(), 3u);
    EXPECT_TRUE(copy.contains(f.lib / "dst" / "a"));
    EXPECT_FALSE(copy.contains(f.lib / "other" / "a"));
    PlanBuilder moved = std::move(copy);
    EXPECT_TRUE(moved.contains(f.lib / "dst" / "a"));
}

TEST(PlanBuilder, ResolveNeverReadsOutsideTheScopes) {
    PlanFixture f;
    auto builder = f.builder();
    EXPECT_EQ(journalFailure([&] { builder.resolve(StoredPath::scope(3)); })->kind(),
              JournalError::Kind::unsafePath);
    EXPECT_EQ(journalFailure([&] { builder.resolve(StoredPath::scope(-1)); })->kind(),
              JournalError::Kind::unsafePath);
    PlanStep step;
    step.kind = PlanStep::Kind::rmdir;
    step.path = StoredPath::scope(7);
    PlanBuilderTestAccess::append(builder, step);
    EXPECT_EQ(builder.project(f.lib / "x", false).kind, PlanBuilder::Projection::Kind::disk);
}

}  // namespace
}  // namespace velto::core::plantest
