#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScannerFixture.hpp"
#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"

namespace velto::core::scannertest {
namespace {

using test::readFile;
using test::writeFile;

class FolderScannerRepairsTest : public ScannerFixture {
protected:
    base::Uuid markerOf(const fs::path& folder) const {
        return *BubbleMarker::read(folder, *files_);
    }
    // The hook's answer for findings of one kind; nothing for the others.
    template <class Finding>
    static RecordingRepairs::Answer on(std::function<ScanResolution(const Finding&)> answer) {
        return [answer](const ScanFinding& finding) -> std::optional<ScanResolution> {
            if (const auto* found = std::get_if<Finding>(&finding.value)) return answer(*found);
            return std::nullopt;
        };
    }
    template <class Error>
    static std::string badMeta(const fs::path& url, const Error& error) {
        return LibraryError::badMeta(url, std::make_exception_ptr(error)).userMessage();
    }
};

// A scan with a hook asks the hook for every repair, in the order the scan meets them, and
// ends with a tree in which every Bubble has an identity and an up-to-date origin record.
TEST_F(FolderScannerRepairsTest, AFullScanPutsEveryRepairToTheHook) {
    const base::Uuid kept = marked(library() / "Kept");
    fs::create_directories(library() / "Kept" / "Legacy" / ".bubble");
    fs::create_directories(library() / "Older" / ".bubble");
    obj(library() / "Plain" / "🔴01 Report");
    obj(library() / "🔴03 Plan");
    // The internal folder of a Bubble of this library that is gone, and of another library.
    const base::Uuid gone = base::Uuid::random();
    recordOrigin(gone, library() / "Gone");
    const base::Uuid elsewhere = base::Uuid::random();
    recordOrigin(elsewhere, dir_ / "Other" / "Thing");

    // The batch is answered by migrating only "Older"; the rest arrive one by one.
    const auto hook = repairs([&](const ScanFinding& finding) -> std::optional<ScanResolution> {
        if (std::holds_alternative<ScanFinding::Migrations>(finding.value)) {
            BubbleMarker::write(library() / "Older", base::Uuid::random(), environment());
            return ScanResolution{ScanResolution::Done{}};
        }
        return std::nullopt;
    });
    const LibraryTree tree = scanner(hook, {kept}).readTree();

    EXPECT_EQ(allIDs(tree), (std::vector<std::string>{"Kept", "Kept/Legacy", "Older", "Plain",
                                                      "Plain/🔴01 Report", "🔴03 Plan"}));
    EXPECT_TRUE(tree.warnings().empty());
    EXPECT_FALSE(tree.repeatsKeys());
    for (const Bubble& bubble : tree.allBubbles()) {
        ASSERT_TRUE(bubble.uuid()) << bubble.id().rawValue();
        EXPECT_EQ(markerOf(bubble.url()), *bubble.uuid());
        const auto record = origin(*bubble.uuid());
        ASSERT_TRUE(record) << bubble.id().rawValue();
        EXPECT_EQ(record->folderURL, bubble.url());
        EXPECT_EQ(record->name, bubble.name());
        EXPECT_FALSE(record->orphanedAt);
    }
    EXPECT_EQ(counters_->snapshot().originTouches, 6);

    const std::vector<std::string> kinds = hook->kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "migrations");
    EXPECT_EQ(hook->heard.front().batch,
              (std::vector<fs::path>{library() / "Kept" / "Legacy", library() / "Older",
                                     library() / "Plain"}));
    EXPECT_EQ(kinds.back(), "librarySettingsNeedMigration");
    EXPECT_EQ(std::ranges::count(kinds, "librarySettingsNeedMigration"), 1);
    std::vector<fs::path> migrated;
    for (const Heard& one : hook->of("migration"))
        migrated.push_back(one.folder);
    EXPECT_EQ(migrated,
              (std::vector<fs::path>{library() / "Kept" / "Legacy", library() / "Plain"}));
    // Every identity is checked once; the Bubble whose conversations are in use without its
    // logs.
    const std::vector<Heard> checked = hook->of("damaged");
    EXPECT_EQ(checked.size(), 6u);
    for (const Heard& one : checked)
        EXPECT_EQ(one.checkSessionLogs, one.uuid != kept) << one.folder;

    // A plain folder that leads to an OBJ folder becomes a container of the OBJ format.
    const Bubble plain = *tree.bubble(BubbleID("Plain"));
    EXPECT_EQ(plain.format(), BubbleFormat::obj);
    EXPECT_EQ(origin(*plain.uuid())->isOBJContainer, true);
    EXPECT_EQ(plain.children()[0].name(), "Report");
    EXPECT_EQ(origin(*tree.bubble(BubbleID("Kept"))->uuid())->isOBJContainer, false);

    // The internal folders whose Bubble has gone from this library are marked orphaned.
    EXPECT_TRUE(origin(gone)->orphanedAt);
    EXPECT_FALSE(origin(elsewhere)->orphanedAt);

    // Nothing changed: a second scan rewrites no origin record and asks for no migration.
    const auto again = repairs();
    const LibraryTree second = scanner(again).readTree();
    EXPECT_EQ(allIDs(second), allIDs(tree));
    EXPECT_EQ(counters_->snapshot().originTouches, 6);
    EXPECT_TRUE(again->heard.front().batch.empty());
    EXPECT_TRUE(again->of("migration").empty());
}

TEST_F(FolderScannerRepairsTest, AnEmptyLibraryStillAsksForMigrationsAndSettings) {
    const base::Uuid gone = base::Uuid::random();
    recordOrigin(gone, library() / "Gone");
    const auto hook = repairs();
    const LibraryTree tree = scanner(hook).readTree();
    EXPECT_TRUE(tree.roots().empty());
    EXPECT_EQ(hook->kinds(),
              (std::vector<std::string>{"migrations", "librarySettingsNeedMigration"}));
    EXPECT_TRUE(origin(gone)->orphanedAt);
}

// An OBJ folder gets its identity from the scanner itself: a new internal folder (a copy of
// its settings folder when it has one), accepted as the application's own, and its marker.
TEST_F(FolderScannerRepairsTest, AnOBJFolderGetsItsIdentityFromTheScanner) {
    obj(library() / "🔴01 Bare");
    obj(library() / "🔴02 Settled");
    writeFile(library() / "🔴02 Settled" / ".bubble" / "meta.json", R"({"icon": "star"})");
    writeFile(library() / "🔴02 Settled" / ".bubble" / "sub" / "note.md", "note");

    const auto hook = repairs();
    const LibraryTree tree = scanner(hook).readTree();
    EXPECT_TRUE(hook->of("migration").empty());

    const Bubble bare = *tree.bubble(BubbleID("🔴01 Bare"));
    const std::string marker = readFile(library() / "🔴01 Bare" / ".velto-id");
    EXPECT_EQ(marker.size(), 37u);
    EXPECT_EQ(marker, bare.uuid()->lowercaseString() + "\n");
    EXPECT_TRUE(fs::is_directory(layout().directory(*bare.uuid())));
    EXPECT_EQ(bare.name(), "Bare");
    EXPECT_EQ(origin(*bare.uuid())->name, "Bare");
    EXPECT_EQ(origin(*bare.uuid())->isOBJContainer, false);

    const Bubble settled = *tree.bubble(BubbleID("🔴02 Settled"));
    EXPECT_EQ(settled.meta().icon, "star");
    EXPECT_EQ(readFile(layout().file(*settled.uuid(), "sub/note.md")), "note");
}

// When a step of giving an OBJ folder its identity fails, what was made is removed again;
// when that fails too, both failures are reported.
TEST_F(FolderScannerRepairsTest, AFailedOBJIdentityRemovesWhatItMade) {
    const auto faults = std::make_shared<test::FaultInjectingFileSystem>();
    files_ = faults;
    obj(library() / "🔴01 Plan");
    const auto internalFolders = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(layout().internalRoot))
            found.push_back(entry.path());
        return found;
    };

    faults->setHook([](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::renameat2 && call.newPath.ends_with(".velto-id"))
            return -EIO;
        return 0;
    });
    const auto failed = test::errorOf<EditorError>([&] { scanner(repairs()).readTree(); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), EditorError::Kind::io);
    EXPECT_TRUE(internalFolders().empty());
    EXPECT_FALSE(fs::exists(library() / "🔴01 Plan" / ".velto-id"));

    faults->setHook([](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::renameat2 && call.newPath.ends_with(".velto-id"))
            return -EIO;
        if (call.call == test::FsCall::unlinkat &&
            base::Uuid::parse(fs::path(call.path).filename().string()))
            return -EBUSY;
        return 0;
    });
    const auto both = test::errorOf<EditorError>([&] { scanner(repairs()).readTree(); });
    ASSERT_TRUE(both);
    EXPECT_EQ(both->kind(), EditorError::Kind::rollback);
    EXPECT_EQ(both->userMessage(), "操作失败，部分内容未能恢复，请检查两侧目录和废纸篓");
}

// A copied Bubble folder carries the identity of the original. The hook gives the copy a
// new identity or hides it; which folder is the copy does not depend on the order the file
// system lists them in, only on names and on the origin record.
TEST_F(FolderScannerRepairsTest, ACopiedBubbleFolderIsPutToTheHook) {
    struct Case {
        const char* label;
        bool originNamesB;
        RecordingRepairs::Answer answer;
        // Which folder is put to the hook, and whether it stays in the tree.
        const char* copy;
        bool copyStays;
    };
    const RecordingRepairs::Answer hides =
        on<ScanFinding::DuplicateIdentity>([](const ScanFinding::DuplicateIdentity& duplicate) {
            return ScanResolution{ScanResolution::Hidden{duplicate.folder, "副本暂不显示"}};
        });
    const std::vector<Case> cases{
        {"reassigned, no origin record", false, {}, "B", true},
        {"reassigned, the record names B", true, {}, "A", true},
        {"hidden", false, hides, "B", false},
    };
    for (const Case& c : cases) {
        fs::remove_all(library());
        fs::remove_all(layout().internalRoot);
        fs::create_directories(layout().internalRoot);
        const base::Uuid shared = base::Uuid::random();
        // Made in reverse order of their names.
        marked(library() / "B", shared);
        marked(library() / "B" / "inner");
        marked(library() / "A", shared);
        if (c.originNamesB) recordOrigin(shared, library() / "B");

        const auto hook = repairs(c.answer);
        const LibraryTree tree = scanner(hook).readTree();
        const fs::path copy = library() / c.copy;
        const std::string owner = std::string(c.copy) == "A" ? "B" : "A";
        const std::vector<Heard> heard = hook->of("duplicateIdentity");
        ASSERT_EQ(heard.size(), 1u) << c.label;
        EXPECT_EQ(heard[0].folder, copy) << c.label;
        EXPECT_EQ(heard[0].uuid, shared) << c.label;
        EXPECT_EQ(tree.bubble(BubbleID(owner))->uuid(), shared) << c.label;
        EXPECT_FALSE(tree.repeatsKeys()) << c.label;
        if (c.copyStays) {
            const Bubble kept = *tree.bubble(BubbleID(c.copy));
            EXPECT_NE(kept.uuid(), shared) << c.label;
            EXPECT_EQ(kept.uuid(), markerOf(copy)) << c.label;
            EXPECT_TRUE(tree.warnings().empty()) << c.label;
        } else {
            EXPECT_FALSE(tree.bubble(BubbleID(c.copy))) << c.label;
            EXPECT_FALSE(tree.bubble(BubbleID(std::string(c.copy) + "/inner"))) << c.label;
            ASSERT_EQ(tree.warnings().size(), 1u) << c.label;
            EXPECT_EQ(tree.warnings()[0], LibraryWarning(copy, "副本暂不显示")) << c.label;
        }
    }
}

// When the hook cannot resolve a copied identity, the copy is left out with a warning, so
// that no two folders of the tree carry one identity; the original stays, and its origin
// record is left alone from then on.
TEST_F(FolderScannerRepairsTest, AFailedDuplicateResolutionLeavesTheCopyOut) {
    const base::Uuid shared = marked(library() / "A");
    marked(library() / "B", shared);
    marked(library() / "B" / "inner");
    const BubbleStoreError failure = BubbleStoreError::invalidPath(library() / "B");
    const auto hook = repairs(on<ScanFinding::DuplicateIdentity>(
        [&](const ScanFinding::DuplicateIdentity&) -> ScanResolution { throw failure; }));

    const LibraryTree tree = scanner(hook).readTree();
    EXPECT_EQ(allIDs(tree), (std::vector<std::string>{"A"}));
    EXPECT_EQ(tree.bubble(shared)->id(), BubbleID("A"));
    EXPECT_FALSE(tree.repeatsKeys());
    ASSERT_EQ(tree.warnings().size(), 1u);
    EXPECT_EQ(tree.warnings()[0],
              LibraryWarning(library() / "B", badMeta(library() / "B", failure)));
    const std::vector<Heard> failed = hook->of("repairFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].uuid, shared);
    EXPECT_EQ(origin(shared)->folderURL, library() / "A");
}

// The origin record names the folder the Bubble was last seen in; only a real folder there
// that carries the same marker makes this one a copy. A link left in the old place (after a
// move) or a file there does not.
TEST_F(FolderScannerRepairsTest, AnOldPlaceThatIsNoFolderOfItsOwnMakesNoCopy) {
    const base::Uuid moved = marked(library() / "Moved");
    fs::create_directory_symlink(library() / "Moved", dir_ / "OldPlace");
    recordOrigin(moved, dir_ / "OldPlace");
    const base::Uuid renamed = marked(library() / "Renamed");
    writeFile(dir_ / "File", "");
    recordOrigin(renamed, dir_ / "File");
    const base::Uuid copied = marked(library() / "Copied");
    marked(dir_ / "Original", copied);
    recordOrigin(copied, dir_ / "Original");

    const auto hook = repairs();
    const LibraryTree tree = scanner(hook).readTree();
    std::vector<fs::path> copies;
    for (const Heard& one : hook->of("duplicateIdentity"))
        copies.push_back(one.folder);
    EXPECT_EQ(copies, (std::vector<fs::path>{library() / "Copied"}));
    EXPECT_EQ(tree.bubble(BubbleID("Moved"))->uuid(), moved);
    EXPECT_EQ(tree.bubble(BubbleID("Renamed"))->uuid(), renamed);
    EXPECT_EQ(origin(moved)->folderURL, library() / "Moved");
}

// A damage check that fails costs a warning and a `repairFailed` finding; the Bubble stays
// with its identity, and its origin record is neither refreshed nor required.
TEST_F(FolderScannerRepairsTest, AFailedDamageCheckIsAWarningAndTheScanGoesOn) {
    const base::Uuid broken = marked(library() / "Broken");
    writeFile(layout().origin(broken), "{damaged");
    const base::Uuid fine = marked(library() / "Fine");
    const BubbleStoreError first = BubbleStoreError::invalidPath(layout().meta(broken));
    const BubbleStoreError second = BubbleStoreError::invalidPath(layout().origin(broken));
    for (const bool followUpFails : {false, true}) {
        counters_ = std::make_shared<StoreCounters>();
        fs::remove(layout().origin(fine));
        const auto hook = repairs([&](const ScanFinding& finding) -> std::optional<ScanResolution> {
            if (const auto* damaged = std::get_if<ScanFinding::Damaged>(&finding.value);
                damaged && damaged->uuid == broken) {
                throw first;
            }
            if (followUpFails && std::holds_alternative<ScanFinding::RepairFailed>(finding.value))
                throw second;
            return std::nullopt;
        });
        const LibraryTree tree = scanner(hook).readTree();
        EXPECT_EQ(tree.bubble(BubbleID("Broken"))->uuid(), broken);
        EXPECT_EQ(tree.bubble(BubbleID("Fine"))->uuid(), fine);
        std::vector<LibraryWarning> expected{
            LibraryWarning(library() / "Broken", badMeta(library() / "Broken", first))};
        if (followUpFails) {
            expected.emplace_back(library() / "Broken", badMeta(library() / "Broken", second));
        }
        EXPECT_EQ(tree.warnings(), expected);
        ASSERT_EQ(hook->of("repairFailed").size(), 1u);
        EXPECT_EQ(hook->of("repairFailed")[0].uuid, broken);
        EXPECT_EQ(readFile(layout().origin(broken)), "{damaged");
        EXPECT_EQ(counters_->snapshot().originTouches, 1);
    }
    // Without the failure, the damaged origin record ends the scan.
    EXPECT_EQ(test::errorOf<BubbleStoreError>([&] { scanner(repairs()).readTree(); })->kind(),
              BubbleStoreError::Kind::io);
}

// A simulated process end is never turned into a warning, and an answer the scanner does not
// accept is a broken contract that stops the scan.
TEST_F(FolderScannerRepairsTest, SimulatedEndsAndBrokenContractsStopTheScan) {
    const base::Uuid shared = marked(library() / "A");
    marked(library() / "B", shared);
    fs::create_directories(library() / "Legacy" / ".bubble");
    struct Case {
        const char* label;
        RecordingRepairs::Answer answer;
        bool simulatedEnd;
    };
    const auto always = [](ScanResolution answer) -> RecordingRepairs::Answer {
        return [answer](const ScanFinding&) { return answer; };
    };
    const std::vector<Case> cases{
        {"an end in a damage check",
         on<ScanFinding::Damaged>([](const auto&) -> ScanResolution { throw JournalAbort(); }),
         true},
        {"an end in a duplicate's resolution",
         on<ScanFinding::DuplicateIdentity>(
             [](const auto&) -> ScanResolution { throw JournalAbort(); }),
         true},
        {"an end in the settings' move",
         on<ScanFinding::LibrarySettingsNeedMigration>(
             [](const auto&) -> ScanResolution { throw JournalAbort(); }),
         true},
        {"a damage check answered with a new identity", on<ScanFinding::Damaged>([](const auto&) {
             return ScanResolution{ScanResolution::Reassigned{base::Uuid::random()}};
         }),
         false},
        {"a migration answered done",
         [](const ScanFinding& finding) -> std::optional<ScanResolution> {
             if (std::holds_alternative<ScanFinding::Migrations>(finding.value) ||
                 std::holds_alternative<ScanFinding::Migration>(finding.value)) {
                 return ScanResolution{ScanResolution::Done{}};
             }
             return std::nullopt;
         },
         false},
        {"the batch of migrations answered with an identity",
         always(ScanResolution{ScanResolution::Migrated{base::Uuid::random()}}), false},
        {"a duplicate answered done", on<ScanFinding::DuplicateIdentity>([](const auto&) {
             return ScanResolution{ScanResolution::Done{}};
         }),
         false},
    };
    for (const Case& c : cases) {
        marked(library() / "B", shared);
        fs::remove(library() / "Legacy" / ".velto-id");
        const auto hook = repairs(c.answer);
        if (c.simulatedEnd) {
            EXPECT_THROW(scanner(hook).readTree(), JournalAbort) << c.label;
        } else {
            EXPECT_THROW(scanner(hook).readTree(), std::logic_error) << c.label;
        }
    }
}

// The hook may move older order settings into place before they are read; a failure of that
// move is a warning unless it is the journal's.
TEST_F(FolderScannerRepairsTest, TheSettingsAreMovedIntoPlaceBeforeTheyAreRead) {
    for (const char* name : {"a", "b", "c"})
        marked(library() / name);
    const fs::path file = layout().libraryFile(storage::LibraryRoot::resolve(*files_, library()));
    const auto moves = on<ScanFinding::LibrarySettingsNeedMigration>([&](const auto&) {
        writeFile(file, R"({"order": ["c"]})");
        return ScanResolution{ScanResolution::Done{}};
    });
    EXPECT_EQ(ids(scanner(repairs(moves)).readTree().roots()),
              (std::vector<std::string>{"c", "a", "b"}));

    const BubbleStoreError failure = BubbleStoreError::invalidPath(file);
    const LibraryTree warned = scanner(repairs(on<ScanFinding::LibrarySettingsNeedMigration>(
                                           [&](const auto&) -> ScanResolution { throw failure; })))
                                   .readTree();
    EXPECT_EQ(ids(warned.roots()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(warned.warnings(),
              (std::vector<LibraryWarning>{LibraryWarning(file, badMeta(file, failure))}));

    const auto busy = test::errorOf<JournalError>([&] {
        scanner(repairs(on<ScanFinding::LibrarySettingsNeedMigration>(
                    [](const auto&) -> ScanResolution { throw JournalError::busy(); })))
            .readTree();
    });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind(), JournalError::Kind::busy);
}

// Marking an internal folder orphaned that fails is a failed repair of that Bubble: a
// warning on its origin record, a finding, and the scan goes on.
TEST_F(FolderScannerRepairsTest, AFailedOrphanMarkIsAFailedRepair) {
    const base::Uuid present = marked(library() / "Present");
    const base::Uuid gone = base::Uuid::random();
    recordOrigin(gone, library() / "Gone");
    const base::Uuid stuck = base::Uuid::random();
    recordOrigin(stuck, library() / "Stuck");
    // A record that is a folder can be neither read nor stamped.
    fs::remove(layout().origin(stuck));
    fs::create_directories(layout().origin(stuck));

    const auto hook = repairs();
    const LibraryTree tree = scanner(hook).readTree();
    EXPECT_EQ(tree.bubble(present)->id(), BubbleID("Present"));
    EXPECT_TRUE(origin(gone)->orphanedAt);
    ASSERT_EQ(tree.warnings().size(), 1u);
    EXPECT_EQ(tree.warnings()[0].url, layout().origin(stuck));
    const std::vector<Heard> failed = hook->of("repairFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].uuid, stuck);
}

}  // namespace
}  // namespace velto::core::scannertest
