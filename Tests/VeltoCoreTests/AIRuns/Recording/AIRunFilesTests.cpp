#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/AIRuns/Recording/AIRunFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
namespace airunfilestests {

namespace fs = std::filesystem;
using Kind = AIRunSnapshot::Entry::Kind;

storage::FileSystem& files() {
    return *test::realFileSystem();
}

TEST(AIRunFiles, NothingExistsForAMissingItemOrOneBelowAFile) {
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    EXPECT_FALSE(AIRunFiles::entry(files(), dir / "missing", true));
    EXPECT_FALSE(AIRunFiles::entry(files(), dir / "missing" / "deeper", true));
    EXPECT_FALSE(AIRunFiles::entry(files(), dir / "file" / "below", true));
}

TEST(AIRunFiles, ARegularFileCarriesItsStatusAndContentHash) {
    test::TempDir dir;
    const fs::path file = dir / "a.md";
    test::writeFile(file, "content");
    fs::permissions(file, fs::perms(0640));
    const struct timespec times[2] = {{1600000000, 250000000}, {1600000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    const auto hashed = AIRunFiles::entry(files(), file, true);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->path, file);
    EXPECT_EQ(hashed->kind, Kind::file);
    EXPECT_EQ(hashed->size, 7);
    EXPECT_EQ(hashed->modified, 1600000000.25);
    EXPECT_EQ(hashed->permissions, 0640);
    EXPECT_EQ(hashed->hash, storage::ContentHash::sha256("content"));
    EXPECT_FALSE(hashed->identity.empty());

    const auto plain = AIRunFiles::entry(files(), file, false);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->hash);
    const storage::FileStatus info = storage::FileIdentity::stat(files(), file);
    EXPECT_EQ(AIRunFiles::entry(files(), file, info, true), *hashed);
}

TEST(AIRunFiles, ALinkIsHashedByItsTargetTextAndNeverFollowed) {
    test::TempDir dir;
    fs::create_symlink("nowhere/at/all", dir / "dangling");
    test::writeFile(dir / "target", "t");
    fs::create_symlink(dir / "target", dir / "link");
    for (bool hashContents : {true, false}) {
        const auto dangling = AIRunFiles::entry(files(), dir / "dangling", hashContents);
        ASSERT_TRUE(dangling);
        EXPECT_EQ(dangling->kind, Kind::symbolicLink);
        EXPECT_EQ(dangling->hash, storage::ContentHash::sha256("nowhere/at/all"));
        const auto link = AIRunFiles::entry(files(), dir / "link", hashContents);
        ASSERT_TRUE(link);
        EXPECT_EQ(link->kind, Kind::symbolicLink);
        EXPECT_EQ(link->hash, storage::ContentHash::sha256((dir / "target").native()));
    }
}

TEST(AIRunFiles, FoldersAndFifosCarryNoHashAndAreNeverRead) {
    test::TempDir dir;
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const auto folder = AIRunFiles::entry(files(), dir / "folder", true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, Kind::directory);
    EXPECT_FALSE(folder->hash);
    const auto pipe = AIRunFiles::entry(files(), dir / "pipe", true);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->kind, Kind::other);
    EXPECT_FALSE(pipe->hash);
}

TEST(AIRunFiles, ALinkOnTheWayIsAnIoFailure) {
    test::TempDir dir;
    test::writeFile(dir / "real" / "a.md", "a");
    fs::create_symlink(dir / "real", dir / "via");
    const auto error = test::errorOf<JournalError>(
        [&] { (void)AIRunFiles::entry(files(), dir / "via" / "a.md", true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, JournalError::io(dir / "via" / "a.md", ELOOP));
}

}  // namespace airunfilestests
}  // namespace
}  // namespace velto::core
