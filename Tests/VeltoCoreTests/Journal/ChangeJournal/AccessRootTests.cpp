// Records whose access roots or trash destinations would open more than the library and
// the folders a change was planned for: refused before they run, whether they come new to
// the journal or are found in "active/" after a crash, and nothing of theirs is carried out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::accessroots {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;
using Kind = JournalOperation::Kind;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

class AccessRootTest : public ::testing::Test, protected test::JournalFixture {
protected:
    AccessRootTest() {
        fs::create_directories(outside());
        fs::create_directory_symlink(outside(), dir / "linked");
    }

    fs::path outside() const { return dir / "outside"; }

    // A change that writes one file into the library and one into `outside()`, with the
    // given access roots; nothing of it run.
    ChangeRecord planned(std::vector<std::string> roots) const {
        ChangeRecord record = test::recordOf(
            {test::stepOf(test::writing(library / "in.md", "in"), StepStatus::pending),
             test::stepOf(test::writing(outside() / "out.md", "out"), StepStatus::pending)});
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        record.accessRoots = std::move(roots);
        return record;
    }

    ChangeRecord execute(const ChangeRecord& record) {
        auto held = journal->enter();
        return journal->executeRecord(held, record.id, record.kind, {}, {},
                                      [&](ChangeJournal::Held&) { return record; });
    }

    void recover() {
        auto held = journal->enter();
        journal->recover(held);
    }

    fs::path in(const char* folder, const base::Uuid& id) const {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }

    // Nothing of the change reached the disk, neither inside the library nor outside it.
    void expectNothingWritten() {
        EXPECT_FALSE(fs::exists(library / "in.md"));
        EXPECT_FALSE(fs::exists(outside() / "out.md"));
        EXPECT_TRUE(fs::is_empty(outside()));
        EXPECT_TRUE(fs::is_symlink(dir / "linked"));
    }

    // Roots that would hold the library, the package or the whole disk, or reach anything
    // through ".." or a link.
    std::vector<std::string> unsafeRoots() const {
        return {
            "/",
            (outside() / ".." / "outside").string(),
            library.string(),
            (library / "sub").string(),
            layout.package().string(),
            layout.internalRoot.string(),
            dir.string(),
            dir.parent_path().string(),
            (dir / "linked").string(),
        };
    }
};

TEST_F(AccessRootTest, RootsHoldingTheLibraryOrThePackageAreRefusedAndTheirNeighboursAccepted) {
    struct Case {
        fs::path root;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {dir, false},
        {dir.parent_path(), false},
        {layout.package(), false},
        {library.parent_path(), false},
        // Beside them, sharing the start of their names.
        {dir / "Library2", true},
        {dir / "pkg2", true},
        // The package's own folders outside the Bubbles' ones stay open to a library move.
        {layout.package() / "libraries" / "elsewhere", true},
    };
    auto held = journal->enter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        ChangeRecord record = planned({c.root.string()});
        record.steps.erase(record.steps.begin() + 1);
        const auto error = errorOf<JournalError>(
            [&] { journal->validate(held, record, journal->runner(record)); });
        if (c.accepted) {
            EXPECT_FALSE(error);
        } else {
            EXPECT_EQ(error, JournalError::unsafePath(c.root));
        }
    }
}

TEST_F(AccessRootTest, ANewChangeWithAnUnsafeRootIsRefusedBeforeItsRecordIsSaved) {
    for (const std::string& root : unsafeRoots()) {
        SCOPED_TRACE(root);
        const ChangeRecord record = planned({outside().string(), root});
        const auto error = errorOf<JournalError>([&] { execute(record); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
        for (const char* folder : {"active", "attention", "history"})
            EXPECT_FALSE(fs::exists(in(folder, record.id))) << folder;
        expectNothingWritten();
    }
}

TEST_F(AccessRootTest, ARecordWithAnUnsafeRootFoundAfterACrashRunsNoStep) {
    for (const std::string& root : unsafeRoots()) {
        SCOPED_TRACE(root);
        ChangeRecord record = planned({outside().string(), root});
        record.status = Status::running;
        record.steps[0].status = StepStatus::running;
        {
            auto held = journal->enter();
            journal->save(held, record, JournalFile::Durability::full);
            journal->abandonWriter(held);
        }
        recover();
        EXPECT_FALSE(fs::exists(in("active", record.id)));
        // Parked, or kept as it stood by the settling pass: never carried on.
        const fs::path file = fs::exists(in("history", record.id)) ? in("history", record.id)
                                                                   : in("attention", record.id);
        const ChangeRecord after = LegacyRecordCodec::read(file, *disk);
        EXPECT_NE(after.status, Status::completed);
        EXPECT_EQ(after.cursor, 0);
        expectNothingWritten();
    }
}

TEST_F(AccessRootTest, ATrashDestinationOutsideTheTrashesIsRefusedAndNothingMoves) {
    // A record that claims its item went to a folder it names as a root of its own.
    fs::create_directories(dir / "elsewhere");
    writeFile(library / "old.md", "old");
    writeFile(library / "next.md", "next");
    JournalOperation trash = test::operation(Kind::trash, library / "old.md");
    trash.identity = JournalIdentity::read(library / "old.md", *disk);
    ChangeStep trashed = test::stepOf(trash, StepStatus::done);
    trashed.result = trash;
    trashed.result->trashURL = (dir / "elsewhere" / "old.md").string();
    JournalOperation remove = test::operation(Kind::write, library / "next.md");
    remove.previous = test::contentOf("next");
    ChangeRecord record = test::recordOf({trashed, test::stepOf(remove, StepStatus::running)});
    record.kind = ChangeKind::organize;
    record.cursor = 1;
    record.status = Status::running;
    record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    record.library.fileRoot = library.string();
    record.accessRoots = std::vector<std::string>{(dir / "elsewhere").string()};

    auto held = journal->enter();
    EXPECT_EQ(
        errorOf<JournalError>([&] { journal->validate(held, record, journal->runner(record)); }),
        JournalError::unsafePath(dir / "elsewhere" / "old.md"));

    journal->save(held, record, JournalFile::Durability::full);
    journal->abandonWriter(held);
    journal->recover(held);
    EXPECT_FALSE(fs::exists(in("active", record.id)));
    // The step after it never ran, and nothing reached the foreign folder.
    EXPECT_EQ(readFile(library / "next.md"), "next");
    EXPECT_EQ(readFile(library / "old.md"), "old");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(dir / "trash" / "files"));
}

}  // namespace
}  // namespace velto::core::accessroots
