#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/TreeCopy.hpp"
#include "VeltoStorage/StorageError.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoStorageTests/Support/StorageTestSupport.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::realFileSystem;
using velto::test::storageErrorOf;
using velto::test::TempDir;
using velto::test::writeFile;

class DirectoriesTest : public ::testing::Test {
protected:
    TempDir temp;
    std::shared_ptr<test::RecordingSyncRecorder> recorder =
        std::make_shared<test::RecordingSyncRecorder>();
    Directories directories{test::recordingEnvironment(recorder)};

    std::vector<std::string> syncedFolders() const {
        return recorder->paths(SyncRequest::Kind::directory);
    }
};

TEST_F(DirectoriesTest, CreateOfAnExistingFolderSyncsNothing) {
    directories.create(temp.path());
    EXPECT_TRUE(syncedFolders().empty());
}

TEST_F(DirectoriesTest, CreateBuildsTheChainFromTheTopAndSyncsEachParent) {
    directories.create(temp / "a" / "b");
    EXPECT_TRUE(fs::is_directory(temp / "a" / "b"));
    EXPECT_EQ(syncedFolders(),
              (std::vector<std::string>{temp.path().string(), (temp / "a").string()}));
}

TEST_F(DirectoriesTest, CreateStopsAtAFileInTheWay) {
    writeFile(temp / "file", "x");
    EXPECT_EQ(storageErrorOf([&] { directories.create(temp / "file" / "a" / "b"); }),
              StorageError::io((temp / "file" / "a" / "b").string(), ENOTDIR));
    EXPECT_EQ(storageErrorOf([&] { directories.create(temp / "file"); }),
              StorageError::io((temp / "file").string(), ENOTDIR));
    EXPECT_TRUE(syncedFolders().empty());
    EXPECT_EQ(test::listNames(temp.path()), std::vector<std::string>{"file"});
}

TEST_F(DirectoriesTest, CreateRefusesLinks) {
    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    EXPECT_EQ(storageErrorOf([&] { directories.create(temp / "link" / "new"); }),
              StorageError::symbolicLink((temp / "link" / "new").string()));
    EXPECT_EQ(storageErrorOf([&] { directories.createOne(temp / "link" / "new"); }),
              StorageError::symbolicLink((temp / "link" / "new").string()));
    EXPECT_TRUE(test::listNames(temp / "real").empty());
}

TEST_F(DirectoriesTest, CreateOneSetsTheModeExplicitly) {
    struct Case {
        std::optional<uint16_t> mode;
        mode_t mask;
        mode_t expected;
    } cases[] = {
        {0770, 027, 0770}, {std::nullopt, 022, 0755}, {std::nullopt, 077, 0700},
        {0700, 0, 0700},   {0300, 022, 0300},  // not even readable by its owner
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path folder = temp / ("d" + std::to_string(n++));
        test::ScopedUmask mask(c.mask);
        directories.createOne(folder, c.mode);
        EXPECT_EQ(test::permissionsOf(folder), c.expected) << folder;
    }
    EXPECT_EQ(syncedFolders().size(), 5u);
}

TEST_F(DirectoriesTest, CreateOneOfAnExistingFolderKeepsItsMode) {
    fs::create_directories(temp / "d");
    ::chmod((temp / "d").c_str(), 0755);
    directories.createOne(temp / "d", 0700);
    EXPECT_EQ(test::permissionsOf(temp / "d"), 0755u);
    EXPECT_TRUE(syncedFolders().empty());
    writeFile(temp / "f", "x");
    EXPECT_EQ(storageErrorOf([&] { directories.createOne(temp / "f"); }),
              StorageError::io((temp / "f").string(), EEXIST));
}

TEST_F(DirectoriesTest, CreateOneModeFailureIsUnconfirmedAndTheFolderStays) {
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>(
        [](const velto::test::FsCallInfo& call) -> long {
            return call.call == velto::test::FsCall::fchmod ? -EPERM : 0;
        });
    Directories failing(test::environmentWith(fs));
    EXPECT_EQ(storageErrorOf([&] { failing.createOne(temp / "d", 0700); }),
              StorageError::unconfirmed((temp / "d").string(), EPERM));
    EXPECT_TRUE(fs::is_directory(temp / "d"));
}

TEST_F(DirectoriesTest, RemoveEmpty) {
    fs::create_directories(temp / "full" / "x");
    fs::create_directories(temp / "empty");
    EXPECT_EQ(storageErrorOf([&] { directories.removeEmpty(temp / "full"); }),
              StorageError::io((temp / "full").string(), ENOTEMPTY));
    EXPECT_EQ(storageErrorOf([&] { directories.removeEmpty(temp / "missing"); }),
              StorageError::io((temp / "missing").string(), ENOENT));
    EXPECT_TRUE(syncedFolders().empty());
    directories.removeEmpty(temp / "empty");
    EXPECT_FALSE(fs::exists(temp / "empty"));
    EXPECT_EQ(syncedFolders(), std::vector<std::string>{temp.path().string()});
}

TEST(TreeCopy, CopiesAFileAndReturnsTheHashOfWhatWasWritten) {
    TempDir temp;
    TreeCopy copy(StorageEnvironment::system(velto::test::realFileSystem()));
    writeFile(temp / "empty", "");
    writeFile(temp / "data", std::string(1500000, 'd'));
    EXPECT_EQ(copy.copyFile(temp / "empty", temp / "out-empty", Staging::unique(),
                            CreationMode::systemDefault(), Durability::full),
              ContentHash::sha256(std::string_view()));
    EXPECT_EQ(fs::file_size(temp / "out-empty"), 0u);
    EXPECT_EQ(copy.copyFile(temp / "data", temp / "out", Staging::unique(),
                            CreationMode::exact(0600), Durability::visible),
              ContentHash::sha256File(*realFileSystem(), temp / "data"));
    EXPECT_EQ(readFile(temp / "out"), readFile(temp / "data"));
    EXPECT_EQ(test::permissionsOf(temp / "out"), 0600u);
}

TEST(TreeCopy, AFailingSourceRemovesTheStagingFile) {
    TempDir temp;
    TreeCopy copy(StorageEnvironment::system(velto::test::realFileSystem()));
    fs::create_directories(temp / "dir");
    writeFile(temp / "real", "x");
    fs::create_symlink(temp / "real", temp / "link");
    struct Case {
        fs::path source;
        StorageError expected;
    } cases[] = {
        {temp / "dir", StorageError::io((temp / "dir").string(), EINVAL)},
        {temp / "link", StorageError::symbolicLink((temp / "link").string())},
        {temp / "missing", StorageError::io((temp / "missing").string(), ENOENT)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storageErrorOf([&] {
                      copy.copyFile(c.source, temp / "out", Staging::unique(),
                                    CreationMode::systemDefault(), Durability::full);
                  }),
                  c.expected);
    }
    EXPECT_EQ(test::listNames(temp.path()), (std::vector<std::string>{"dir", "link", "real"}));
}

}  // namespace
}  // namespace velto::storage
