#include "VeltoCore/Identity/IdentityTombstone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::readFile;
using test::TempDir;

storage::StorageEnvironment noteEnvironment(
    std::shared_ptr<storage::FileSystem> fileSystem = test::realFileSystem()) {
    return storage::StorageEnvironment::system(std::move(fileSystem));
}

mode_t noteMode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

std::size_t occurrencesIn(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(IdentityTombstone, TheNoteNamesTheNewFolder) {
    TempDir dir;
    const fs::path at = dir / "VeltoTest";
    const fs::path support = dir / "Velto";
    IdentityTombstone::leave(at, fs::path(support.native() + "/"), noteEnvironment());
    const std::string expected = "这里的资料已经搬到 " + support.native() +
                                 "，请改用 Velto。\n这个文件让旧版 Velto Test "
                                 "打开时停下，不去改动你的库；不再用旧版时可以删掉。\n";
    const std::string note = readFile(at);
    EXPECT_EQ(note, expected);
    EXPECT_EQ(IdentityTombstone::text(support), expected);
    EXPECT_EQ(occurrencesIn(note, support.native()), 1u);
    EXPECT_EQ(note.back(), '\n');
    EXPECT_TRUE(S_ISREG(noteMode(at)));
    EXPECT_EQ(noteMode(at) & 07777, 0444u);
    // Nothing else was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(IdentityTombstone, AnythingAlreadyThereCountsAsTheNote) {
    TempDir dir;
    const fs::path at = dir / "VeltoTest";
    IdentityTombstone::leave(at, dir / "Velto", noteEnvironment());
    IdentityTombstone::leave(at, dir / "Elsewhere", noteEnvironment());
    EXPECT_EQ(readFile(at), IdentityTombstone::text(dir / "Velto"));

    const fs::path folder = dir / "Folder";
    fs::create_directory(folder);
    IdentityTombstone::leave(folder, dir / "Velto", noteEnvironment());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // Even a truncated file from an older run is left as it is.
    const fs::path partial = dir / "Partial";
    test::writeFile(partial, "");
    IdentityTombstone::leave(partial, dir / "Velto", noteEnvironment());
    EXPECT_EQ(readFile(partial), "");
}

TEST(IdentityTombstone, SymbolicLinksAreRefused) {
    TempDir dir;
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), dir / "link");
    const auto error = errorOf<JournalError>([&] {
        IdentityTombstone::leave(dir / "link" / "VeltoTest", dir / "Velto", noteEnvironment());
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // A link at the note's own name is not followed, whatever it points to.
    fs::create_symlink(elsewhere / "target", dir / "VeltoTest");
    const auto last = errorOf<JournalError>(
        [&] { IdentityTombstone::leave(dir / "VeltoTest", dir / "Velto", noteEnvironment()); });
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->kind(), JournalError::Kind::unsafePath);
    EXPECT_FALSE(fs::exists(elsewhere / "target"));
}

TEST(IdentityTombstone, AFailedWriteLeavesNoTruncatedNote) {
    TempDir dir;
    const fs::path at = dir / "VeltoTest";
    for (const test::FsCall call : {test::FsCall::write, test::FsCall::fsync}) {
        auto faults = std::make_shared<test::FaultInjectingFileSystem>(
            [call](const test::FsCallInfo& info) -> long { return info.call == call ? -EIO : 0; });
        const auto error = errorOf<JournalError>(
            [&] { IdentityTombstone::leave(at, dir / "Velto", noteEnvironment(faults)); });
        const char* name = test::fsCallName(call);
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_EQ(error->kind(), JournalError::Kind::io) << name;
        EXPECT_EQ(error->errorNumber(), EIO) << name;
        EXPECT_EQ(error->url(), at) << name;
        // Nothing under the note's name, so the next run writes it whole.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << name;
    }
    // Writes cut short are continued until the whole note is there.
    auto shortWrites =
        std::make_shared<test::FaultInjectingFileSystem>([](const test::FsCallInfo& info) -> long {
            return info.call == test::FsCall::write ? 7 : 0;
        });
    IdentityTombstone::leave(at, dir / "Velto", noteEnvironment(shortWrites));
    EXPECT_EQ(readFile(at), IdentityTombstone::text(dir / "Velto"));
    EXPECT_EQ(noteMode(at) & 07777, 0444u);
}

TEST(IdentityTombstone, AMissingFolderFails) {
    TempDir dir;
    const auto error = errorOf<JournalError>([&] {
        IdentityTombstone::leave(dir / "missing" / "VeltoTest", dir / "Velto", noteEnvironment());
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_EQ(error->errorNumber(), ENOENT);
}

}  // namespace
}  // namespace velto::core
