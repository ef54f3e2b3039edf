#include "VeltoCore/Store/Migration/LibraryMigration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "../NoIntegrity.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;
using K = PlanStep::Kind;

std::vector<K> kinds(const ChangePlan& plan) {
    std::vector<K> out;
    for (const auto& step : plan.steps)
        out.push_back(step.kind);
    return out;
}

class LibraryMigrationTest : public ::testing::Test, protected test::JournalFixture {
protected:
    BubbleStorage storage() const {
        return BubbleStorage::open(layout,
                                   storage::AtomicFile(storage::StorageEnvironment::system(disk)),
                                   std::make_shared<NoIntegrity>());
    }
    storage::LibraryRoot root() const { return journal->paths().root; }
    fs::path folder(const std::string& name) const { return root().url() / name; }

    LibraryMigration::Planned plan(const fs::path& at, bool forceCopy = false) const {
        return LibraryMigration(at, storage(), std::nullopt, forceCopy).plan(root());
    }
    ChangeOutcome run(const ChangePlan& plan) {
        LegacyChangeSubmitter submitter(
            std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {}));
        return submitter.submit(plan, std::nullopt, nullptr, {});
    }
    fs::path internal(const base::Uuid& uuid) const { return layout.directory(uuid); }
};

TEST_F(LibraryMigrationTest, AMarkedFolderIsCurrentEvenWithItsOldDataFolder) {
    const fs::path f = folder("Marked");
    writeFile(f / ".bubble" / "meta.json", "{}");
    const base::Uuid uuid = base::Uuid::random();
    writeFile(f / ".velto-id", "  " + uuid.uuidString() + "\n\n");
    const auto planned = plan(f);
    EXPECT_EQ(planned.uuid, uuid);
    EXPECT_FALSE(planned.plan);
}

TEST_F(LibraryMigrationTest, AFolderWithoutOldDataGetsAnInternalFolderOriginAndMarker) {
    const fs::path f = folder("项目 A");
    fs::create_directories(f);
    const auto planned = plan(f);
    ASSERT_TRUE(planned.plan);
    const ChangePlan& p = *planned.plan;
    EXPECT_EQ(p.kind, ChangeKind::migrate);
    EXPECT_EQ(p.title, "迁移「项目 A」");
    EXPECT_EQ(p.initiator, ChangeInitiator::system);
    EXPECT_EQ(p.subjects, std::vector<base::Uuid>{planned.uuid});
    EXPECT_NE(p.id, planned.uuid);
    EXPECT_EQ(kinds(p), (std::vector<K>{K::mkdir, K::origin, K::marker}));
    EXPECT_TRUE(p.scopes.empty());

    run(p);
    EXPECT_TRUE(fs::is_directory(internal(planned.uuid)));
    EXPECT_EQ(readFile(f / ".velto-id"), planned.uuid.lowercaseString() + "\n");
    const std::string originText = readFile(layout.origin(planned.uuid));
    const BubbleOrigin origin = BubbleOrigin::decode(originText);
    EXPECT_EQ(origin.name, "项目 A");
    EXPECT_FALSE(origin.isOBJContainer);
    EXPECT_FALSE(origin.orphanedAt);
    EXPECT_EQ(origin.lastSeen, p.createdAt);
    EXPECT_EQ(originText, origin.prettyJson());
    EXPECT_EQ(originText.back(), '\n');
    // Planned again, the folder is current.
    const auto again = plan(f);
    EXPECT_EQ(again.uuid, planned.uuid);
    EXPECT_FALSE(again.plan);
}

TEST_F(LibraryMigrationTest, TheOldDataFolderBecomesTheInternalFolderWithItsBoards) {
    const fs::path f = folder("Old");
    writeFile(f / ".bubble" / "meta.json", R"({"title":"x"})");
    writeFile(f / ".bubble" / "白板" / "b1.board", "board");
    writeFile(f / ".bubble" / "history" / "h.json", "[]");
    writeFile(f / "visible.txt", "keep");
    const auto planned = plan(f);
    ASSERT_TRUE(planned.plan);
    EXPECT_EQ(kinds(*planned.plan), (std::vector<K>{K::move, K::origin, K::marker}));

    run(*planned.plan);
    const fs::path in = internal(planned.uuid);
    EXPECT_EQ(readFile(in / "meta.json"), R"({"title":"x"})");
    EXPECT_EQ(readFile(in / "白板" / "b1.board"), "board");
    EXPECT_EQ(readFile(in / "history" / "h.json"), "[]");
    EXPECT_FALSE(fs::exists(f / ".bubble"));
    EXPECT_EQ(readFile(f / "visible.txt"), "keep");
    EXPECT_EQ(BubbleOrigin::decode(readFile(layout.origin(planned.uuid))).isOBJContainer, false);
}

TEST_F(LibraryMigrationTest, VisibleBoardsMoveIntoTheInternalBoardsFolder) {
    const fs::path f = folder("Boards");
    writeFile(f / ".bubble" / "meta.json", "{}");
    writeFile(f / "白板" / "plan.board", "p");
    const auto planned = plan(f);
    ASSERT_TRUE(planned.plan);
    run(*planned.plan);
    EXPECT_EQ(readFile(layout.boards(planned.uuid) / "plan.board"), "p");
    EXPECT_FALSE(fs::exists(f / "白板"));
    EXPECT_FALSE(fs::exists(f / ".bubble"));

    // Boards alone, without an old data folder.
    const fs::path g = folder("OnlyBoards");
    writeFile(g / "白板" / "q.board", "q");
    const auto second = plan(g);
    ASSERT_TRUE(second.plan);
    run(*second.plan);
    EXPECT_EQ(readFile(layout.boards(second.uuid) / "q.board"), "q");
    EXPECT_FALSE(BubbleOrigin::decode(readFile(layout.origin(second.uuid))).isOBJContainer);
}

TEST_F(LibraryMigrationTest, CopiesUnderAManifestWhenACopyIsForced) {
    const fs::path f = folder("Copied");
    writeFile(f / ".bubble" / "meta.json", "{}");
    writeFile(f / ".bubble" / "sub" / "deep.md", "deep");
    writeFile(f / "白板" / "b.board", "b");
    const auto planned = plan(f, true);
    ASSERT_TRUE(planned.plan);
    const auto steps = kinds(*planned.plan);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), K::copyTree), 2);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), K::removeTree), 2);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), K::move), 2);
    for (const auto& step : planned.plan->steps) {
        if (step.kind == K::copyTree) {
            ASSERT_TRUE(step.manifest);
            EXPECT_TRUE(step.completeMarker.value_or(false));
        }
    }
    EXPECT_EQ(steps.back(), K::marker);
}

TEST_F(LibraryMigrationTest, TheTitleNamesTheFolderAndTheOriginTheOriginFolder) {
    const fs::path f = folder("Here");
    fs::create_directories(f);
    const fs::path elsewhere = folder("Elsewhere");
    const auto planned = LibraryMigration(f, storage(), elsewhere).plan(root());
    ASSERT_TRUE(planned.plan);
    EXPECT_EQ(planned.plan->title, "迁移「Here」");
    run(*planned.plan);
    const BubbleOrigin origin = BubbleOrigin::decode(readFile(layout.origin(planned.uuid)));
    EXPECT_EQ(origin.name, "Elsewhere");
    ASSERT_TRUE(origin.folderURL);
    EXPECT_EQ(origin.folderURL->filename().empty() ? origin.folderURL->parent_path().filename()
                                                   : origin.folderURL->filename(),
              "Elsewhere");
}

TEST_F(LibraryMigrationTest, TwoPlansDrawDifferentIdentities) {
    const fs::path f = folder("Twice");
    writeFile(f / ".bubble" / "meta.json", "{}");
    const auto a = plan(f), b = plan(f);
    ASSERT_TRUE(a.plan && b.plan);
    EXPECT_NE(a.uuid, b.uuid);
    EXPECT_NE(a.plan->id, b.plan->id);
    // Planning left the disk alone.
    EXPECT_TRUE(fs::exists(f / ".bubble" / "meta.json"));
    EXPECT_FALSE(fs::exists(f / ".velto-id"));
    EXPECT_TRUE(fs::is_empty(layout.bubbles()));
}

TEST_F(LibraryMigrationTest, BoardsInsideAndBesideTheOldDataFolderConflict) {
    const fs::path f = folder("Both");
    writeFile(f / ".bubble" / "白板" / "a.board", "a");
    writeFile(f / "白板" / "b.board", "b");
    try {
        plan(f);
        FAIL() << "planned";
    } catch (const EditorError& error) {
        EXPECT_EQ(error.kind(), EditorError::Kind::nameConflict);
        EXPECT_EQ(error.url(), f / "白板");
        EXPECT_EQ(error.userMessage(), "那里已有同名的「白板」");
    }
}

TEST_F(LibraryMigrationTest, AnOriginRecordInTheOldDataFolderIsNeverReplaced) {
    const fs::path f = folder("Kept");
    writeFile(f / ".bubble" / "origin.json", "mine");
    EXPECT_THROW(plan(f), EditorError);
    EXPECT_EQ(readFile(f / ".bubble" / "origin.json"), "mine");
}

// Links and other non-folders in place of the old folders are refused, never followed.
TEST_F(LibraryMigrationTest, LinksAndFifosInPlaceOfTheOldFoldersAreRefused) {
    writeFile(dir / "outside" / "secret.txt", "s");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool link;
    };
    const std::vector<Case> cases = {
        {".bubble", [&](const fs::path& p) { fs::create_directory_symlink(dir / "outside", p); },
         true},
        {"白板", [&](const fs::path& p) { fs::create_directory_symlink(dir / "outside", p); },
         true},
        {".bubble", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"白板", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {".bubble", [](const fs::path& p) { writeFile(p, "file"); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::to_string(n));
        const fs::path f = folder("case" + std::to_string(n++));
        fs::create_directories(f);
        c.make(f / c.name);
        if (c.link) {
            try {
                plan(f);
                ADD_FAILURE() << "planned";
            } catch (const JournalError& error) {
                EXPECT_EQ(error.kind(), JournalError::Kind::unsafePath);
            }
        } else {
            try {
                plan(f);
                ADD_FAILURE() << "planned";
            } catch (const BubbleStoreError& error) {
                EXPECT_EQ(error.kind(), BubbleStoreError::Kind::invalidPath);
                EXPECT_EQ(error.url(), f / c.name);
                EXPECT_EQ(error.userMessage(), "这个位置无法使用，请选择库内的普通文件夹");
            }
        }
        EXPECT_EQ(readFile(dir / "outside" / "secret.txt"), "s");
        EXPECT_FALSE(fs::exists(f / ".velto-id"));
    }
}

// A link inside the old data folder moves as the link it is; its target is not read.
TEST_F(LibraryMigrationTest, ALinkInsideTheOldDataFolderMovesAsALink) {
    writeFile(dir / "outside" / "secret.txt", "s");
    const fs::path f = folder("Linked");
    writeFile(f / ".bubble" / "meta.json", "{}");
    fs::create_symlink(dir / "outside" / "secret.txt", f / ".bubble" / "link");
    const auto planned = plan(f);
    ASSERT_TRUE(planned.plan);
    run(*planned.plan);
    EXPECT_TRUE(fs::is_symlink(internal(planned.uuid) / "link"));
}

TEST_F(LibraryMigrationTest, AFolderNameSpelledTwiceIsRefused) {
    const std::string composed = "Caf\xC3\xA9", decomposed = "Cafe\xCC\x81";
    fs::create_directories(folder(composed));
    fs::create_directories(folder(decomposed));
    try {
        plan(folder(composed));
        FAIL() << "planned";
    } catch (const JournalError& error) {
        EXPECT_EQ(error.kind(), JournalError::Kind::conflict);
    }
    EXPECT_FALSE(fs::exists(folder(composed) / ".velto-id"));
    EXPECT_FALSE(fs::exists(folder(decomposed) / ".velto-id"));
}

TEST_F(LibraryMigrationTest, ADamagedMarkerIsThrown) {
    const fs::path f = folder("Damaged");
    writeFile(f / ".velto-id", "not a uuid");
    try {
        plan(f);
        FAIL() << "planned";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::invalidMarker);
    }
}

// --- The library's ordering file -------------------------------------------------------

class LibrarySettingsMigrationTest : public LibraryMigrationTest {
protected:
    PlanBuilder builder() const {
        return PlanBuilder(ChangeKind::migrate, "迁移库排序",
                           PlanContext{root(), layout, nullptr, false}, disk, {},
                           ChangeInitiator::system);
    }
    fs::path legacy() const { return root().url() / ".library.json"; }
    fs::path target() const { return layout.libraryFile(root()); }
};

TEST_F(LibrarySettingsMigrationTest, MovesTheOrderingFileIntoTheLibrarysStorageFolder) {
    const std::string text = R"({"order":["b","a"],"title":"库"})";
    writeFile(legacy(), text);
    // The library's storage folder holds its journal, so it is there before any plan.
    fs::create_directories(layout.libraryStorage(root()));
    PlanBuilder b = builder();
    const fs::path answered = b.migrateLibrarySettings(storage());
    EXPECT_EQ(answered, target());
    EXPECT_EQ(target(), layout.package() / "libraries" / root().storageKey() / "library.json");
    const auto steps = kinds(b.plan());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), K::write);
    EXPECT_FALSE(b.plan().steps.back().content);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), K::write), 2);

    run(b.plan());
    EXPECT_EQ(readFile(target()), text);
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(LibrarySettingsMigrationTest, PlansNothingWhenTheTargetExistsOrNothingIsThere) {
    PlanBuilder none = builder();
    none.migrateLibrarySettings(storage());
    EXPECT_TRUE(none.isEmpty());

    writeFile(legacy(), "");
    PlanBuilder empty = builder();
    empty.migrateLibrarySettings(storage());
    EXPECT_TRUE(empty.isEmpty());

    writeFile(legacy(), R"({"order":[]})");
    writeFile(target(), R"({"order":["x"]})");
    PlanBuilder present = builder();
    present.migrateLibrarySettings(storage());
    EXPECT_TRUE(present.isEmpty());
    EXPECT_EQ(readFile(legacy()), R"({"order":[]})");
}

TEST_F(LibrarySettingsMigrationTest, BytesThatAreNoSettingsRecordPlanNothing) {
    writeFile(legacy(), "[1,2");
    PlanBuilder b = builder();
    EXPECT_ANY_THROW(b.migrateLibrarySettings(storage()));
    EXPECT_TRUE(b.isEmpty());
    EXPECT_TRUE(fs::exists(legacy()));
}

TEST_F(LibrarySettingsMigrationTest, ALinkOrFifoInPlaceOfTheOrderingFileIsNeverRead) {
    writeFile(dir / "outside.json", R"({"order":["secret"]})");
    fs::create_symlink(dir / "outside.json", legacy());
    PlanBuilder linked = builder();
    EXPECT_THROW(linked.migrateLibrarySettings(storage()), JournalError);
    EXPECT_TRUE(linked.isEmpty());
    fs::remove(legacy());

    ASSERT_EQ(::mkfifo(legacy().c_str(), 0600), 0);
    PlanBuilder fifo = builder();
    EXPECT_THROW(fifo.migrateLibrarySettings(storage()), JournalError);
    EXPECT_TRUE(fifo.isEmpty());
    EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace velto::core
