#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Library/LibraryMove.hpp"
#include "VeltoCore/Library/Move/LibraryMoveLocator.hpp"
#include "VeltoCore/Library/Move/LibraryMoveResult.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::StorageError;
using test::readFile;
using test::TempDir;
using test::writeFile;

const base::Uuid kID = *base::Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");

class Recorder : public storage::SyncRecorder {
public:
    storage::SyncAnswer requested(const fs::path& url,
                                  const storage::SyncRequest& request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back({url, request});
        return storage::SyncAnswer::dedicated;
    }
    bool saw(const fs::path& url, const storage::SyncRequest& request) const {
        std::lock_guard lock(mutex_);
        for (const auto& [at, made] : requests_)
            if (at == url && made == request) return true;
        return false;
    }
    bool sawFileIn(const fs::path& folder, const storage::SyncRequest& request) const {
        std::lock_guard lock(mutex_);
        for (const auto& [at, made] : requests_)
            if (at.parent_path() == folder && made == request) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<fs::path, storage::SyncRequest>> requests_;
};

class LibraryMoveLocatorTest : public ::testing::Test {
protected:
    TempDir dir;
    StoreLayout layout{dir / "Velto Data.veltodata" / "bubbles"};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    storage::StorageEnvironment environment = storage::StorageEnvironment::system(
        test::realFileSystem(), storage::StorageEnvironment::SyncPolicy::recordOnly(recorder));
    storage::FileSystem& files = *test::realFileSystem();

    LibraryMove move() {
        fs::create_directories(dir / "old");
        return LibraryMove{
            .id = kID,
            .from = dir / "old",
            .to = dir / "new",
            .oldStorage = LibraryMoveLocator::storageOf(layout, dir / "old", files),
            .newStorage = LibraryMoveLocator::storageOf(layout, dir / "new", files),
            .settings = dir / "settings.json",
            .state = std::nullopt,
            .locator = LibraryMoveLocator::file(layout, kID),
        };
    }
    fs::path locator() const { return LibraryMoveLocator::file(layout, kID); }
};

TEST_F(LibraryMoveLocatorTest, TheLocatorLiesInLibraryMovesByTheUpperCaseID) {
    EXPECT_EQ(locator(), dir / "Velto Data.veltodata/library-moves" /
                             "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.json");
    EXPECT_EQ(LibraryMoveLocator::storageOf(layout, "/a/lib", files),
              layout.libraryStorage(storage::LibraryRoot::resolve(files, "/a/lib")));
}

TEST_F(LibraryMoveLocatorTest, WritesTheRecordDurablyAndReadsItBackTrusted) {
    const LibraryMove written = move();
    LibraryMoveLocator::write(written, environment);

    EXPECT_EQ(readFile(locator()), written.locatorText());
    EXPECT_EQ(
        std::distance(fs::directory_iterator(locator().parent_path()), fs::directory_iterator{}), 1)
        << "only the locator is left";
    // The content reached the medium before it got its name, and the name was synced.
    EXPECT_TRUE(recorder->sawFileIn(locator().parent_path(),
                                    storage::SyncRequest::file(storage::Durability::full)));
    EXPECT_TRUE(recorder->saw(locator().parent_path(), storage::SyncRequest::directory()));

    const std::optional<LibraryMoveLocatorReading> reading =
        LibraryMoveLocator::read(locator(), layout, files);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->trusted());
    EXPECT_EQ(reading->move, written);
    EXPECT_TRUE(reading->damage.empty());
}

TEST_F(LibraryMoveLocatorTest, AnExistingFileIsNeverWrittenOver) {
    fs::create_directories(locator().parent_path());
    writeFile(locator(), "someone else's move");
    const auto error =
        test::errorOf<StorageError>([&] { LibraryMoveLocator::write(move(), environment); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Kind::io);
    EXPECT_EQ(error->errorNumber(), EEXIST);
    EXPECT_EQ(readFile(locator()), "someone else's move");
    EXPECT_EQ(
        std::distance(fs::directory_iterator(locator().parent_path()), fs::directory_iterator{}), 1)
        << "nothing staged is left behind";
}

TEST_F(LibraryMoveLocatorTest, ALinkOnThePathIsRefusedAndNothingIsWrittenThroughIt) {
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(layout.package());
    fs::create_directory_symlink(dir / "elsewhere", layout.libraryMoves());
    const auto error =
        test::errorOf<StorageError>([&] { LibraryMoveLocator::write(move(), environment); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Kind::symbolicLink);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(LibraryMoveLocatorTest, NoFileIsNoReading) {
    EXPECT_EQ(LibraryMoveLocator::read(locator(), layout, files), std::nullopt);
    fs::create_directories(locator().parent_path());
    EXPECT_EQ(LibraryMoveLocator::read(locator(), layout, files), std::nullopt);
}

TEST_F(LibraryMoveLocatorTest, ADamagedLocatorIsKeptAndReadWithoutARecord) {
    const struct {
        const char* name;
        void (*make)(const fs::path& file, const fs::path& dir);
        const char* damage;
    } cases[] = {
        {"not JSON", [](const fs::path& f, const fs::path&) { writeFile(f, "{\"id\""); }, nullptr},
        {"a record without keys", [](const fs::path& f, const fs::path&) { writeFile(f, "{}\n"); },
         nullptr},
        {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
         "not a regular file"},
        {"a FIFO",
         [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link in place of the file",
         [](const fs::path& f, const fs::path& d) {
             writeFile(d / "real.json", "{}");
             fs::create_symlink(d / "real.json", f);
         },
         "symbolic link"},
        {"too large",
         [](const fs::path& f, const fs::path&) {
             writeFile(f, std::string(LibraryMoveLocator::kMaxBytes + 1, ' '));
         },
         "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layout.libraryMoves());
        fs::create_directories(layout.libraryMoves());
        c.make(locator(), dir.path());
        const auto before = fs::symlink_status(locator()).type();
        const std::optional<LibraryMoveLocatorReading> reading =
            LibraryMoveLocator::read(locator(), layout, files);
        ASSERT_TRUE(reading);
        EXPECT_FALSE(reading->trusted());
        EXPECT_EQ(reading->move, std::nullopt);
        EXPECT_FALSE(reading->damage.empty());
        if (c.damage) {
            EXPECT_EQ(reading->damage, c.damage);
        }
        EXPECT_EQ(fs::symlink_status(locator()).type(), before) << "the file stays for recovery";
        const LibraryRecoveryFacts facts =
            reading->recoveryFacts("原因", LibraryRecoveryFacts::Next::resume());
        EXPECT_EQ(facts, LibraryRecoveryFacts(locator().native(), "原因"));
    }
}

TEST_F(LibraryMoveLocatorTest, AnUnreadableLocatorIsAnErrorNotDamage) {
    const LibraryMove written = move();
    LibraryMoveLocator::write(written, environment);
    ASSERT_EQ(::chmod(locator().c_str(), 0), 0);
    const int status = test::runUnprivileged([&] {
        try {
            (void)LibraryMoveLocator::read(locator(), layout, *test::realFileSystem());
            return 1;
        } catch (const StorageError& error) {
            return error.errorNumber() == EACCES ? 0 : 2;
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(LibraryMoveLocatorTest, ARecordThatBreaksARuleIsNotTrustedButTellsItsMove) {
    const struct {
        const char* name;
        void (*change)(LibraryMove& move, const fs::path& dir);
        std::vector<LibraryMoveInvariant> broken;
    } cases[] = {
        {"sound", [](LibraryMove&, const fs::path&) {}, {}},
        {"locator names another file",
         [](LibraryMove& m, const fs::path&) {
             m.locator = m.locator.parent_path() / "0A1B2C3D-0000-4061-8293-A4B5C6D7E8F9.json";
         },
         {LibraryMoveInvariant::locator}},
        {"oldStorage of another folder",
         [](LibraryMove& m, const fs::path&) { m.oldStorage = m.newStorage; },
         {LibraryMoveInvariant::oldStorage}},
        {"newStorage not the storage of to, every file present",
         [](LibraryMove& m, const fs::path& d) {
             fs::create_directories(m.oldStorage);
             fs::create_directories(d / "new");
             m.newStorage = m.oldStorage;
         },
         {LibraryMoveInvariant::newStorage}},
        {"all three",
         [](LibraryMove& m, const fs::path&) {
             std::swap(m.oldStorage, m.newStorage);
             m.locator = "/elsewhere/x.json";
         },
         {LibraryMoveInvariant::locator, LibraryMoveInvariant::oldStorage,
          LibraryMoveInvariant::newStorage}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layout.libraryMoves());
        LibraryMove record = move();
        c.change(record, dir.path());
        fs::create_directories(layout.libraryMoves());
        writeFile(locator(), record.locatorText());
        const auto reading = LibraryMoveLocator::read(locator(), layout, files);
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->move, record);
        EXPECT_EQ(reading->broken, c.broken);
        EXPECT_EQ(reading->trusted(), c.broken.empty());
        EXPECT_EQ(
            reading->recoveryFacts("原因", LibraryRecoveryFacts::Next::retry()),
            LibraryRecoveryFacts(locator().native(), kID, record.from.native(), record.to.native(),
                                 "原因", LibraryRecoveryFacts::Next::retry()));
    }
}

TEST_F(LibraryMoveLocatorTest, TheFoldersMayBeSpelledDifferentlyForTheSamePlace) {
    LibraryMove record = move();
    record.from = dir / "old" / "." / "";
    record.oldStorage = record.oldStorage.native() + "/";
    EXPECT_TRUE(LibraryMoveLocator::broken(record, locator(), layout, files).empty());

    // A library folder reached through a link has the storage of the folder it leads to.
    fs::create_directory_symlink(dir / "old", dir / "linked");
    record.from = dir / "linked";
    EXPECT_TRUE(LibraryMoveLocator::broken(record, locator(), layout, files).empty());
}

TEST_F(LibraryMoveLocatorTest, APrivateVarSpellingNamesTheSameLocator) {
    LibraryMove record{
        .id = kID,
        .from = "/var/folders/old",
        .to = "/var/folders/new",
        .oldStorage = LibraryMoveLocator::storageOf(layout, "/var/folders/old", files),
        .newStorage = LibraryMoveLocator::storageOf(layout, "/var/folders/new", files),
        .settings = "/var/s.json",
        .state = std::nullopt,
        .locator = "/var/folders/pkg/library-moves/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.json",
    };
    EXPECT_TRUE(
        LibraryMoveLocator::broken(
            record,
            "/private/var/folders/pkg/library-moves/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.json",
            layout, files)
            .empty());
    EXPECT_EQ(LibraryMoveLocator::broken(record, "/private/vars/folders/pkg/x.json", layout, files),
              std::vector{LibraryMoveInvariant::locator});
}

TEST(LibraryMoveResult, KeepsEveryField) {
    const LibraryMoveResult moved(
        LibraryLocation::at("/new", LibraryLocation::Move("/old", "/new")), std::nullopt, kID,
        nullptr);
    EXPECT_EQ(moved.location(), LibraryLocation::at("/new", LibraryLocation::Move("/old", "/new")));
    EXPECT_FALSE(moved.tree());
    EXPECT_EQ(moved.recordID(), kID);
    EXPECT_FALSE(moved.failure());

    const LibraryMoveResult stopped(
        LibraryLocation::unresolved(LibraryRecoveryFacts("/l.json", "原因")), std::nullopt,
        std::nullopt, std::make_exception_ptr(std::runtime_error("stopped")));
    EXPECT_TRUE(stopped.location().isUnresolved());
    EXPECT_FALSE(stopped.recordID());
    EXPECT_TRUE(stopped.failure());
}

}  // namespace
}  // namespace velto::core
