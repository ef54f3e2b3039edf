// Migrations of older Bubble folders that copy their data into the package: forced on one file
// system, or because the library and the package lie on two. The copy is made under a staging
// name beside its destination; it must run to its end without leaving the staging behind, and
// a failure on the way must lose none of the old files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "../NoIntegrity.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::FsCall;
using velto::test::FsCallInfo;
using velto::test::readFile;
using velto::test::writeFile;

// A fresh folder in the memory file system, removed with everything in it.
class MemoryFolder {
public:
    MemoryFolder() {
        std::string pattern = "/dev/shm/velto-migration-XXXXXX";
        if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~MemoryFolder() {
        std::error_code ignored;
        if (path_) fs::remove_all(*path_, ignored);
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;

    const std::optional<fs::path>& path() const { return path_; }

private:
    std::optional<fs::path> path_;
};

dev_t deviceOf(const fs::path& folder) {
    struct ::stat status {};
    return ::stat(folder.c_str(), &status) == 0 ? status.st_dev : 0;
}

// What the old folder holds, relative to it, and each file's content.
const std::vector<std::pair<std::string, std::string>> kOldFiles = {
    {".bubble/meta.json", R"({"title":"旧"})"},
    {".bubble/history/alpha.note", "alpha"},
    {".bubble/history/beta.note", std::string(100000, 'b')},
    {".bubble/history/deeper/gamma.note", "gamma"},
    {"白板/plan.board", "plan"},
};

class MigrationCopyTest : public ::testing::Test, protected test::JournalFixture {
protected:
    BubbleStorage bubbleStorage() const {
        return BubbleStorage::open(layout,
                                   storage::AtomicFile(storage::StorageEnvironment::system(disk)),
                                   std::make_shared<NoIntegrity>());
    }

    // Puts the journal's library or package (or both) in other places.
    void relocate(const fs::path& libraryAt, const fs::path& packageAt) {
        journal.reset();
        library = libraryAt / "Library";
        layout = StoreLayout{packageAt / "pkg" / "bubbles"};
        fs::create_directories(library);
        fs::create_directories(layout.internalRoot);
        journal = make();
    }

    fs::path oldFolder() const { return journal->paths().root.url() / "旧 Bubble"; }

    void createOldFolder() const {
        for (const auto& [relative, content] : kOldFiles)
            writeFile(oldFolder() / relative, content);
    }

    base::Uuid migrate(bool forceCopy) {
        auto held = journal->enter();
        return journal->migrate(
            held, LibraryMigration(oldFolder(), bubbleStorage(), std::nullopt, forceCopy));
    }

    void recoverWithAFreshJournal() {
        journal.reset();
        journal = make();
        auto held = journal->enter();
        journal->recover(held);
    }

    // The one record of the journal, wherever it lies.
    std::optional<ChangeRecord> onlyRecord() {
        auto held = journal->enter();
        std::vector<fs::path> found;
        for (const char* folder : {"active", "attention", "history"}) {
            for (const fs::path& url : journal->records(held, folder))
                found.push_back(url);
        }
        if (found.size() != 1) return std::nullopt;
        return LegacyRecordCodec::read(found.front(), *disk);
    }

    // Every item named like a copy's staging folder in the library and the package.
    std::vector<std::string> stagingLeft() const {
        std::vector<std::string> left;
        for (const fs::path& top : {library, layout.package()}) {
            for (auto it = fs::recursive_directory_iterator(top);
                 it != fs::recursive_directory_iterator(); ++it) {
                if (it->path().filename().native().starts_with(".velto-copy-"))
                    left.push_back(it->path().native());
            }
        }
        return left;
    }

    // The migration done: every old file in the package, nothing left in the old folder.
    void expectMigrated(const base::Uuid& uuid) const {
        for (const auto& [relative, content] : kOldFiles) {
            const std::string_view name = relative;
            const fs::path at =
                name.starts_with(".bubble/")
                    ? layout.directory(uuid) / std::string(name.substr(8))
                    : layout.boards(uuid) / std::string(name.substr(name.find('/') + 1));
            EXPECT_EQ(readFile(at), content) << at;
        }
        EXPECT_FALSE(fs::exists(oldFolder() / ".bubble"));
        EXPECT_FALSE(fs::exists(oldFolder() / "白板"));
        EXPECT_FALSE(fs::exists(layout.directory(uuid) / ".velto-complete"));
        EXPECT_FALSE(fs::exists(layout.boards(uuid) / ".velto-complete"));
        EXPECT_EQ(readFile(oldFolder() / BubbleMarker::fileName), uuid.lowercaseString() + "\n");
    }

    // The migration undone: the old folder whole, no Bubble in the package.
    void expectUntouched() const {
        for (const auto& [relative, content] : kOldFiles)
            EXPECT_EQ(readFile(oldFolder() / relative), content) << relative;
        EXPECT_FALSE(fs::exists(oldFolder() / BubbleMarker::fileName));
        for (const auto& entry : fs::directory_iterator(layout.internalRoot))
            ADD_FAILURE() << "left in the package: " << entry.path();
    }

    static bool copies(const ChangeRecord& record) {
        for (const ChangeStep& step : record.steps) {
            if (step.args.op == JournalOperation::Kind::copyTree) return true;
        }
        return false;
    }
};

TEST_F(MigrationCopyTest, AForcedCopyPutsTheOldDataInThePackageAndLeavesNoStaging) {
    createOldFolder();
    ::chmod((oldFolder() / ".bubble" / "history" / "alpha.note").c_str(), 0640);
    const base::Uuid uuid = migrate(true);
    expectMigrated(uuid);
    EXPECT_EQ(fs::status(layout.directory(uuid) / "history" / "alpha.note").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto record = onlyRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, ChangeRecord::Status::completed);
    EXPECT_TRUE(copies(*record));
    EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
}

// The library on the memory file system and the package on the disk, and the other way round.
class MigrationAcrossFileSystemsTest : public MigrationCopyTest,
                                       public ::testing::WithParamInterface<bool> {};

TEST_P(MigrationAcrossFileSystemsTest, TheOldDataIsCopiedIntoThePackage) {
    MemoryFolder memory;
    if (!memory.path()) GTEST_SKIP() << "no writable /dev/shm";
    if (deviceOf(*memory.path()) == deviceOf(dir)) GTEST_SKIP() << "/dev/shm is on the disk";
    const bool libraryInMemory = GetParam();
    relocate(libraryInMemory ? *memory.path() : dir, libraryInMemory ? dir : *memory.path());
    ASSERT_NE(deviceOf(library), deviceOf(layout.internalRoot));

    createOldFolder();
    const base::Uuid uuid = migrate(false);
    expectMigrated(uuid);
    const auto record = onlyRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, ChangeRecord::Status::completed);
    EXPECT_TRUE(copies(*record));
    EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(LibraryInMemoryOrPackageInMemory, MigrationAcrossFileSystemsTest,
                         ::testing::Bool());

class MigrationCopyFaultTest : public MigrationCopyTest {
protected:
    // Fails every rename to, or every removal of, "beta.note" (only the first when `once`)
    // while the migration runs; answers the migration's UUID when it reported success.
    std::optional<base::Uuid> migrateFailing(FsCall call, bool once) {
        bool failed = false;
        disk->setHook([&](const FsCallInfo& info) -> long {
            if ((failed && once) || info.call != call) return 0;
            const std::string_view name = call == FsCall::renameat2 ? info.newPath : info.path;
            if (!name.ends_with("beta.note")) return 0;
            failed = true;
            return -EIO;
        });
        std::optional<base::Uuid> migrated;
        try {
            migrated = migrate(true);
        } catch (const std::exception& error) {
            EXPECT_TRUE(failed) << error.what();
        }
        disk->setHook({});
        EXPECT_TRUE(failed) << "the fault was never injected";
        return migrated;
    }

    void startAgain() {
        journal.reset();
        fs::remove_all(library);
        fs::remove_all(layout.package());
        relocate(dir, dir);
        createOldFolder();
    }
};

const FsCall kCopyOrRemoval[] = {FsCall::renameat2, FsCall::unlinkat};

// One call of the copy, or of the removal of the old data, fails once: the journal carries
// the change through, and no staging is left.
TEST_F(MigrationCopyFaultTest, AFailureOnceMidCopyOrMidRemovalIsCarriedThrough) {
    for (const FsCall call : kCopyOrRemoval) {
        SCOPED_TRACE(velto::test::fsCallName(call));
        startAgain();
        const auto migrated = migrateFailing(call, true);
        recoverWithAFreshJournal();
        ASSERT_TRUE(migrated);
        expectMigrated(*migrated);
        const auto record = onlyRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, ChangeRecord::Status::completed);
        EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
    }
}

// The copy, or the removal of the old data, keeps failing: the change is kept where it
// stopped, and every old file is still whole, in the old folder or in the package.
TEST_F(MigrationCopyFaultTest, AFailureThatPersistsLosesNothing) {
    for (const FsCall call : kCopyOrRemoval) {
        SCOPED_TRACE(velto::test::fsCallName(call));
        startAgain();
        EXPECT_FALSE(migrateFailing(call, false));
        recoverWithAFreshJournal();
        const auto record = onlyRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, ChangeRecord::Status::kept);
        ASSERT_EQ(record->subjects.size(), 1u);
        const fs::path internal = layout.directory(record->subjects.front());
        for (const auto& [relative, content] : kOldFiles) {
            if (!relative.starts_with(".bubble/")) continue;
            const fs::path old = oldFolder() / relative;
            const fs::path moved = internal / relative.substr(8);
            const fs::path& whole = fs::exists(old) ? old : moved;
            EXPECT_EQ(readFile(whole), content) << relative;
        }
        EXPECT_FALSE(fs::exists(oldFolder() / BubbleMarker::fileName));
    }
}

}  // namespace
}  // namespace velto::core
