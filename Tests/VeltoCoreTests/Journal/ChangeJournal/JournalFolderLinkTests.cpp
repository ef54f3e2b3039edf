// A symbolic link in place of the journal folder, of one of the folders above it in the
// package, or of one of its record folders: the journal refuses to work through it, and what
// lies behind the link (here a journal that would run a change of its own) stays untouched.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::journalfolderlinks {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::writeFile;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

// Every entry below `top` with its kind and, for a file, its digest.
std::map<std::string, std::string> treeOf(const fs::path& top) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string key = fs::relative(it->path(), top).native();
        const fs::file_status status = it->symlink_status();
        if (status.type() == fs::file_type::regular) {
            tree[key] = storage::ContentHash::sha256(velto::test::readFile(it->path()));
        } else {
            tree[key] = status.type() == fs::file_type::directory ? "folder" : "other";
        }
    }
    return tree;
}

class JournalFolderLinkTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A change of one write into the library, nothing of it run.
    ChangeRecord writing(const std::string& name, Status status) const {
        ChangeRecord record = test::recordOf(
            {test::stepOf(test::writing(library / name, name),
                          status == Status::running ? StepStatus::running : StepStatus::pending)});
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.status = status;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        return record;
    }

    // A journal folder with something in each of its record folders, among them a change
    // that recovery would carry on.
    void populate() {
        ChangeRecord left = writing("decoy.md", Status::running);
        auto held = journal->enter();
        journal->save(held, left, JournalFile::Durability::full);
        ChangeRecord old = writing("old.md", Status::completed);
        old.steps.clear();
        writeFile(journalFolder() / "history" / LegacyRecordCodec::fileName(old.id),
                  LegacyRecordCodec::encode(old));
        writeFile(journalFolder() / "attention" / "note.txt", "kept");
        writeFile(journalFolder() / "blobs" / storage::ContentHash::sha256("blob"), "blob");
    }
};

TEST_F(JournalFolderLinkTest, NothingIsDoneThroughALinkOnTheJournalsWay) {
    const fs::path folder = journalFolder();
    const std::vector<fs::path> places = {
        folder.parent_path().parent_path(),
        folder.parent_path(),
        folder,
        folder / "active",
        folder / "attention",
        folder / "history",
        folder / "blobs",
    };
    int n = 0;
    for (const fs::path& place : places) {
        SCOPED_TRACE(place);
        journal.reset();
        fs::remove_all(layout.package() / "libraries");
        journal = make();
        populate();
        // The folder goes elsewhere and a link takes its place.
        const fs::path behind = dir / ("behind-" + std::to_string(++n));
        fs::rename(place, behind);
        fs::create_directory_symlink(behind, place);
        const auto before = treeOf(behind);

        const ChangeRecord record = writing("new.md", Status::intent);
        const auto error = errorOf<JournalError>([&] {
            auto held = journal->enter();
            journal->executeRecord(held, record.id, record.kind, {}, {},
                                   [&](ChangeJournal::Held&) { return record; });
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath) << error->what();
        EXPECT_FALSE(fs::exists(library / "new.md"));
        EXPECT_FALSE(fs::exists(library / "decoy.md"));
        EXPECT_EQ(treeOf(behind), before);
        EXPECT_TRUE(fs::is_symlink(place));

        // Pruning and listing refuse it as well.
        auto held = journal->enter();
        EXPECT_THROW(journal->prune(held, ChangeJournal::Date::clock::now()), JournalError);
        const std::string listed =
            place.parent_path() == folder ? place.filename().string() : "history";
        if (listed != "blobs") {
            EXPECT_THROW(journal->records(held, listed), JournalError);
        }
        EXPECT_EQ(treeOf(behind), before);
    }
}

TEST_F(JournalFolderLinkTest, APackageSwappedForALinkAfterItWasOpenedIsNeverFollowed) {
    populate();
    // The package goes elsewhere while the journal lives, and a link to an empty folder takes
    // its place: the journal goes on with the folder it opened, or refuses, but never writes
    // behind the link.
    fs::create_directories(dir / "decoy");
    fs::rename(layout.package(), dir / "pkg-moved");
    fs::create_directory_symlink(dir / "decoy", layout.package());

    const ChangeRecord record = writing("new.md", Status::intent);
    try {
        auto held = journal->enter();
        journal->executeRecord(held, record.id, record.kind, {}, {},
                               [&](ChangeJournal::Held&) { return record; });
    } catch (const std::exception&) {
        // Refusing is as good as working where the package now lies.
    }
    EXPECT_TRUE(fs::is_empty(dir / "decoy"));
    EXPECT_TRUE(fs::is_symlink(layout.package()));
}

}  // namespace
}  // namespace velto::core::journalfolderlinks
