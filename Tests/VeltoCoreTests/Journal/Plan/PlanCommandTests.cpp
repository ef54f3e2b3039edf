#include <sys/stat.h>

#include "PlanFixture.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"

namespace velto::core::plantest {
namespace {

using K = PlanStep::Kind;

StoredPath lib(std::string_view relative) {
    return StoredPath::library(storage::RelativePath(relative));
}

TEST(PlanCommands, DirectoryPlansMissingAncestorsOutermostFirst) {
    PlanFixture f;
    test::writeFile(f.lib / "file", "");
    auto builder = f.builder();
    builder.directory(f.lib);
    builder.directory(f.lib / "file");
    builder.directory(f.package);
    EXPECT_TRUE(builder.isEmpty());
    builder.directory(f.lib / "a" / "b" / "c");
    ASSERT_EQ(kinds(builder.plan()), (std::vector<K>{K::mkdir, K::mkdir, K::mkdir}));
    EXPECT_EQ(builder.plan().steps[0].path, lib("a"));
    EXPECT_EQ(builder.plan().steps[2].path, lib("a/b/c"));

    fs::remove(f.bubbles);
    auto fresh = f.builder();
    fresh.directory(f.bubbles);
    ASSERT_EQ(fresh.plan().steps.size(), 1u);
    EXPECT_EQ(fresh.plan().steps[0].path, StoredPath::scope(0));
    EXPECT_EQ(journalFailure([&] {
                  PlanBuilderTestAccess::store(fresh, f.bubbles / "x", false);
              })->kind(),
              JournalError::Kind::unsafePath);
}

TEST(PlanCommands, WriteRules) {
    PlanFixture f;
    test::writeFile(f.lib / "f", "same");
    ::chmod((f.lib / "f").c_str(), 0644);
    auto builder = f.builder();
    builder.write(f.lib / "f", bytes("same"));
    builder.write(f.lib / "f", bytes("same"), 0644);
    builder.write(f.lib / "missing", std::nullopt);
    EXPECT_TRUE(builder.isEmpty());
    builder.write(f.lib / "f", bytes("same"), 0600);
    ASSERT_EQ(builder.plan().steps.size(), 1u);
    EXPECT_EQ(builder.plan().steps[0].previous->sha256, builder.plan().steps[0].content->sha256);

    builder.write(f.lib / "n" / "x", bytes("1"));
    builder.write(f.lib / "n" / "x", bytes("1"));
    builder.write(f.lib / "n" / "x", bytes("2"));
    ASSERT_EQ(kinds(builder.plan()), (std::vector<K>{K::write, K::mkdir, K::write, K::write}));
    EXPECT_EQ(builder.plan().steps[3].previous->sha256, builder.plan().steps[2].content->sha256);

    builder.write(f.lib / "f", std::nullopt);
    EXPECT_FALSE(builder.plan().steps.back().content);
    EXPECT_TRUE(builder.plan().steps.back().previous);

    builder.write(f.lib / "deep" / ".velto-id", bytes("x"));
    EXPECT_EQ(builder.plan().steps.back().kind, K::marker);
    builder.write(f.internal() / "origin.json", bytes("{}"));
    EXPECT_EQ(builder.plan().steps.back().kind, K::origin);
    builder.write(f.internal() / "sub" / "origin.json", bytes("{}"));
    EXPECT_EQ(builder.plan().steps.back().kind, K::write);
    EXPECT_EQ(builder.plan().subjects, std::vector<base::Uuid>{f.bubbleId});

    builder.directory(f.lib / "planned");
    EXPECT_EQ(journalFailure([&] { builder.write(f.lib / "planned", bytes("x")); })->kind(),
              JournalError::Kind::conflict);
}

TEST(PlanCommands, MoveRefusesOccupiedTargetsAndItsOwnInside) {
    PlanFixture f;
    test::writeFile(f.lib / "a", "a");
    test::writeFile(f.lib / "b", "b");
    test::writeFile(f.lib / "dir" / "x", "x");
    fs::create_hard_link(f.lib / "a", f.lib / "hard");
    fs::create_hard_link(f.lib / "a", f.lib / "A");
    auto builder = f.builder();
    struct Case {
        fs::path source, target;
        bool nameConflict;  // else unsafe path
    };
    const Case cases[] = {
        {f.lib / "a", f.lib / "b", true},
        {f.lib / "a", f.lib / "hard", true},
        {f.lib / "a", f.lib / "A", true},  // two hard links differing in case are two names
        {f.lib / "dir", f.lib / "dir" / "sub", false},
        {f.lib / "dir", f.lib / "dir", false},
    };
    for (const auto& c : cases) {
        try {
            builder.move(c.source, c.target);
            ADD_FAILURE() << c.target;
        } catch (const EditorError& error) {
            EXPECT_TRUE(c.nameConflict);
            EXPECT_EQ(error.kind(), EditorError::Kind::nameConflict);
        } catch (const JournalError& error) {
            EXPECT_FALSE(c.nameConflict);
            EXPECT_EQ(error.kind(), JournalError::Kind::unsafePath);
        }
    }
    EXPECT_TRUE(builder.isEmpty());
    builder.move(f.lib / "a", f.lib / "free");
    ASSERT_EQ(builder.plan().steps.size(), 1u);
    EXPECT_EQ(builder.plan().steps[0].identity->generation,
              storage::FileIdentity::read(*velto::test::realFileSystem(), f.lib / "a"));
}

TEST(PlanCommands, TrashStagesInTheSameTree) {
    PlanFixture f;
    test::writeFile(f.lib / "N", "n");
    test::writeFile(f.internal() / "note", "n");
    auto builder = f.builder();
    for (int i = 0; i < 7; ++i)
        PlanBuilderTestAccess::append(builder, PlanStep{K::mkdir, lib("x" + std::to_string(i))});
    builder.trash(f.lib / "N");
    const auto& steps = builder.plan().steps;
    std::string staging = ".velto/trash-staging/" + f.planId.uuidString() + "/7";
    ASSERT_EQ(steps.size(), 7u + 6u);
    EXPECT_EQ(steps[7].path, lib(".velto"));
    EXPECT_EQ(steps[10].path, lib(staging));
    EXPECT_EQ(steps[11].kind, K::move);
    EXPECT_EQ(*steps[11].to, lib(staging + "/N"));
    EXPECT_EQ(steps[12].kind, K::trash);
    EXPECT_EQ(steps[12].identity->generation,
              storage::FileIdentity::read(*velto::test::realFileSystem(), f.lib / "N"));

    // The package's own folders are not the plan's to create.
    EXPECT_EQ(journalFailure([&] { builder.trash(f.internal() / "note"); })->kind(),
              JournalError::Kind::unsafePath);
    fs::create_directories(f.storage());
    builder.trash(f.internal() / "note");
    EXPECT_TRUE(
        std::holds_alternative<StoredPath::LibraryStorage>(builder.plan().steps.back().path.base));

    auto size = builder.plan().steps.size();
    EXPECT_EQ(journalFailure([&] { builder.trash(f.lib / "missing"); })->kind(),
              JournalError::Kind::conflict);
    EXPECT_EQ(builder.plan().steps.size(), size);
}

TEST(PlanCommands, NewBubble) {
    PlanFixture f;
    auto builder = f.builder();
    builder.bubble(f.bubbleId, f.lib / "Topic", BubbleMeta::empty(), "skill", "echo hi");
    EXPECT_EQ(kinds(builder.plan()), (std::vector<K>{K::mkdir, K::marker, K::mkdir, K::write,
                                                     K::write, K::origin, K::write}));
    const auto& steps = builder.plan().steps;
    EXPECT_EQ(steps[1].content->bytes, bytes(f.bubbleId.lowercaseString() + "\n"));
    EXPECT_EQ(steps[6].content->bytes, bytes("#!/bin/sh\necho hi\n"));
    EXPECT_EQ(steps[6].permissions, 0755);
    EXPECT_EQ(steps[2].path, StoredPath::bubble(f.bubbleId));

    for (std::optional<std::string_view> script :
         {std::optional<std::string_view>(), std::optional<std::string_view>(" \n\n ")}) {
        auto plain = f.builder();
        plain.bubble(f.bubbleId, f.lib / "T", BubbleMeta::empty(), "s", script);
        EXPECT_EQ(plain.plan().steps.size(), 6u);
    }
    test::writeFile(f.internal() / "skill.md", "same");
    auto again = f.builder();
    again.bubble(f.bubbleId, f.lib / "T", BubbleMeta::empty(), "same", "#!/bin/bash\nx\n");
    EXPECT_EQ(kinds(again.plan()),
              (std::vector<K>{K::mkdir, K::marker, K::write, K::origin, K::write}));
    EXPECT_EQ(again.plan().steps.back().content->bytes, bytes("#!/bin/bash\nx\n"));
}

TEST(PlanCommands, RemoveEmptyDirectoryDoesNotLook) {
    PlanFixture f;
    auto builder = f.builder();
    builder.removeEmptyDirectory(f.lib / "nothing", std::nullopt);
    EXPECT_EQ(kinds(builder.plan()), std::vector<K>{K::rmdir});
}

TEST(PlanCommands, SymlinkOnTheWayNeverLetsAPlanPointOutside) {
    PlanFixture f;
    fs::create_directories(f.temp / "outside");
    test::writeFile(f.temp / "outside" / "secret", "s");
    fs::create_symlink(f.temp / "outside", f.lib / "door");
    test::writeFile(f.lib / "a", "a");
    auto builder = f.builder();
    std::vector<std::function<void()>> attempts = {
        [&] { builder.write(f.lib / "door" / "new", bytes("x")); },
        [&] { builder.move(f.lib / "a", f.lib / "door" / "a"); },
        [&] { builder.move(f.lib / "door" / "secret", f.lib / "s"); },
        [&] { builder.trash(f.lib / "door"); },
        [&] { builder.copy(f.lib / "door", f.lib / "copy"); },
        [&] { builder.directory(f.lib / "door" / "sub"); },
        [&] { builder.data(f.lib / "door" / "secret"); },
    };
    for (auto& attempt : attempts) {
        auto failure = journalFailure(attempt);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), JournalError::Kind::unsafePath);
    }
    EXPECT_TRUE(builder.isEmpty());
}

}  // namespace
}  // namespace velto::core::plantest
