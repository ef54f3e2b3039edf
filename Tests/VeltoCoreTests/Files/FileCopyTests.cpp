#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Files/FileCopy.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using CopyError = FileCopy::CopyError;

storage::FileSystem& realFiles() {
    return *velto::test::realFileSystem();
}

std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().native();
        if (name.starts_with(".velto-copy-")) found.push_back(name);
    }
    return found;
}

template <class F>
std::optional<CopyError> copyErrorOf(F&& body) {
    try {
        body();
    } catch (const CopyError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(FileCopy, CopiesAFileWithItsPermissions) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "src.txt", "content");
    ASSERT_EQ(::chmod((dir / "src.txt").c_str(), 0640), 0);
    fs::create_directories(dir / "out");
    FileCopy::copy(dir / "src.txt", dir / "out" / "copy.txt", *gate, realFiles());
    EXPECT_EQ(readFile(dir / "out" / "copy.txt"), "content");
    struct stat status {};
    ASSERT_EQ(::stat((dir / "out" / "copy.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_TRUE(leftovers(dir / "out").empty());
    EXPECT_TRUE(gate->snapshot().transactions().empty());
}

TEST(FileCopy, ReplacesAnExistingDestinationOfEitherType) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "src.txt", "new");
    writeFile(dir / "file-dest", "old");
    FileCopy::copy(dir / "src.txt", dir / "file-dest", *gate, realFiles());
    EXPECT_EQ(readFile(dir / "file-dest"), "new");

    writeFile(dir / "folder-dest" / "inner" / "x.txt", "old");
    FileCopy::copy(dir / "src.txt", dir / "folder-dest", *gate, realFiles());
    EXPECT_EQ(readFile(dir / "folder-dest"), "new");

    writeFile(dir / "tree" / "a.txt", "a");
    writeFile(dir / "was-file", "old");
    FileCopy::copy(dir / "tree", dir / "was-file", *gate, realFiles());
    EXPECT_EQ(readFile(dir / "was-file" / "a.txt"), "a");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A destination that is a symbolic link is itself what gets replaced; the folder or file it
// points to stays as it was, and no temporary copy is made there.
TEST(FileCopy, ADestinationThatIsALinkIsReplacedNotFollowed) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "src.txt", "new");
    writeFile(dir / "src-folder" / "n.txt", "n");
    writeFile(dir / "keep" / "folder" / "inner.txt", "kept");
    writeFile(dir / "keep" / "file.txt", "kept");
    fs::create_directories(dir / "out");
    fs::create_directory_symlink(dir / "keep" / "folder", dir / "out" / "to-folder");
    fs::create_symlink(dir / "keep" / "file.txt", dir / "out" / "to-file");
    fs::create_symlink(dir / "keep" / "nothing", dir / "out" / "dangling");

    FileCopy::copy(dir / "src.txt", dir / "out" / "to-folder", *gate, realFiles());
    FileCopy::copy(dir / "src-folder", dir / "out" / "to-file", *gate, realFiles());
    FileCopy::copy(dir / "src.txt", dir / "out" / "dangling", *gate, realFiles());

    EXPECT_FALSE(fs::is_symlink(dir / "out" / "to-folder"));
    EXPECT_EQ(readFile(dir / "out" / "to-folder"), "new");
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "to-file"));
    EXPECT_EQ(readFile(dir / "out" / "to-file" / "n.txt"), "n");
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "dangling"));
    EXPECT_EQ(readFile(dir / "out" / "dangling"), "new");
    EXPECT_EQ(readFile(dir / "keep" / "folder" / "inner.txt"), "kept");
    EXPECT_EQ(readFile(dir / "keep" / "file.txt"), "kept");
    EXPECT_FALSE(fs::exists(dir / "keep" / "nothing"));
    EXPECT_TRUE(leftovers(dir / "out").empty());
    EXPECT_TRUE(leftovers(dir / "keep").empty());
}

// The folder that holds the destination is reached without links; a ".." in the
// destination is refused rather than resolved as text.
TEST(FileCopy, TheDestinationFolderIsReachedWithoutLinks) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "src.txt", "new");
    fs::create_directories(dir / "elsewhere" / "deep");
    fs::create_directory_symlink(dir / "elsewhere" / "deep", dir / "link");
    for (const fs::path& destination :
         {dir / "link" / "copy.txt", dir / "link" / ".." / "copy.txt"}) {
        auto error =
            copyErrorOf([&] { FileCopy::copy(dir / "src.txt", destination, *gate, realFiles()); });
        ASSERT_TRUE(error.has_value()) << destination;
        EXPECT_EQ(error->kind(), CopyError::Kind::failed) << destination;
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "deep" / "copy.txt"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "copy.txt"));
    EXPECT_FALSE(fs::exists(dir / "copy.txt"));
}

// Every system call goes through the file system it is given: a failure there, even of a
// call whose result used to be dropped, fails the copy and leaves nothing behind.
TEST(FileCopy, SystemCallsGoThroughTheGivenFileSystem) {
    struct FailingTimes : storage::RealFileSystem {
        int utimensat(int, const char*, const struct timespec[2], int) override { return -EIO; }
    };
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "src" / "a.txt", "a");
    fs::create_symlink("a.txt", dir / "src" / "link");
    FailingTimes failing;
    auto error = copyErrorOf([&] { FileCopy::copy(dir / "src", dir / "dest", *gate, failing); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CopyError::Kind::failed);
    EXPECT_FALSE(fs::exists(dir / "dest"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A FIFO is copied as a FIFO, made through the given file system like everything else.
TEST(FileCopy, CopiesFifosThroughTheGivenFileSystem) {
    TempDir dir;
    auto gate = LibraryGate::create();
    fs::create_directories(dir / "src");
    ASSERT_EQ(::mkfifo((dir / "src" / "pipe").c_str(), 0640), 0);
    FileCopy::copy(dir / "src", dir / "dest", *gate, realFiles());
    struct stat status {};
    ASSERT_EQ(::lstat((dir / "dest" / "pipe").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    struct FailingNodes : storage::RealFileSystem {
        int mknodat(int, const char*, mode_t, dev_t) override { return -ENOSPC; }
    };
    FailingNodes failing;
    auto error = copyErrorOf([&] { FileCopy::copy(dir / "src", dir / "again", *gate, failing); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CopyError::Kind::failed);
    EXPECT_FALSE(fs::exists(dir / "again"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FileCopy, CopiesFoldersWithLinksAsLinks) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "outside" / "secret.txt", "secret");
    writeFile(dir / "src" / "a.txt", "a");
    writeFile(dir / "src" / ".hidden", "h");
    writeFile(dir / "src" / "sub" / "b.txt", "b");
    fs::create_directory_symlink(dir / "outside", dir / "src" / "to-outside");
    fs::create_symlink("a.txt", dir / "src" / "relative-link");
    fs::create_symlink("missing", dir / "src" / "dangling");
    const std::string nfc = "caf\xC3\xA9";
    const std::string nfd = "cafe\xCC\x81";
    const std::string notUtf8 = "raw\xFF";
    writeFile(dir / "src" / nfc, "1");
    writeFile(dir / "src" / nfd, "2");
    writeFile(dir / "src" / notUtf8, "3");

    FileCopy::copy(dir / "src", dir / "dest", *gate, realFiles());
    EXPECT_EQ(readFile(dir / "dest" / "a.txt"), "a");
    EXPECT_EQ(readFile(dir / "dest" / ".hidden"), "h");
    EXPECT_EQ(readFile(dir / "dest" / "sub" / "b.txt"), "b");
    ASSERT_TRUE(fs::is_symlink(dir / "dest" / "to-outside"));
    EXPECT_EQ(fs::read_symlink(dir / "dest" / "to-outside"), dir / "outside");
    EXPECT_EQ(fs::read_symlink(dir / "dest" / "relative-link"), "a.txt");
    EXPECT_TRUE(fs::is_symlink(dir / "dest" / "dangling"));
    // Names are copied byte for byte: both spellings, and a name that is not UTF-8.
    EXPECT_EQ(readFile(dir / "dest" / nfc), "1");
    EXPECT_EQ(readFile(dir / "dest" / nfd), "2");
    EXPECT_EQ(readFile(dir / "dest" / notUtf8), "3");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FileCopy, RefusesCopyingOntoItself) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "a.txt", "a");
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "a.txt", dir / "link.txt");
    for (const fs::path& destination :
         {dir / "a.txt", dir / "link.txt", dir / "sub" / ".." / "a.txt"}) {
        auto error =
            copyErrorOf([&] { FileCopy::copy(dir / "a.txt", destination, *gate, realFiles()); });
        ASSERT_TRUE(error.has_value()) << destination;
        EXPECT_EQ(*error, CopyError::sameFile(destination));
    }
    EXPECT_EQ(readFile(dir / "a.txt"), "a");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FileCopy, RefusesADestinationInsideTheSourceOrHoldingIt) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "src" / "a.txt", "a");
    fs::create_directory_symlink(dir / "src", dir / "alias");
    for (const fs::path& destination :
         {dir / "src" / "copy", dir / "src" / "deeper" / "copy", dir / "alias" / "copy"}) {
        auto error =
            copyErrorOf([&] { FileCopy::copy(dir / "src", destination, *gate, realFiles()); });
        ASSERT_TRUE(error.has_value()) << destination;
        EXPECT_EQ(*error, CopyError::overlapping(destination));
    }
    auto holding =
        copyErrorOf([&] { FileCopy::copy(dir / "src" / "a.txt", dir.path(), *gate, realFiles()); });
    ASSERT_TRUE(holding.has_value());
    EXPECT_EQ(holding->kind(), CopyError::Kind::overlapping);
    EXPECT_EQ(fs::directory_iterator(dir / "src")->path().filename(), "a.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "src"), fs::directory_iterator()), 1);
}

TEST(FileCopy, MissingSourceAndFailedCopies) {
    TempDir dir;
    auto gate = LibraryGate::create();
    auto missing =
        copyErrorOf([&] { FileCopy::copy(dir / "gone", dir / "dest", *gate, realFiles()); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, CopyError::missing(dir / "gone"));

    writeFile(dir / "a.txt", "a");
    auto noFolder = copyErrorOf(
        [&] { FileCopy::copy(dir / "a.txt", dir / "none" / "b.txt", *gate, realFiles()); });
    ASSERT_TRUE(noFolder.has_value());
    EXPECT_EQ(*noFolder, CopyError::failed(dir / "none" / "b.txt", "找不到文件，可能已被移走"));
    EXPECT_TRUE(gate->snapshot().transactions().empty());
}

TEST(FileCopy, FailsIntoAReadOnlyFolderAndLeavesNothing) {
    TempDir dir;
    writeFile(dir / "src" / "a.txt", "a");
    fs::create_directories(dir / "locked");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    const fs::path destination = dir / "locked" / "copy";
    const int status = test::runUnprivileged([&] {
        auto gate = LibraryGate::create();
        try {
            FileCopy::copy(dir / "src", destination, *gate, realFiles());
            return 10;
        } catch (const CopyError& error) {
            if (!(error == CopyError::failed(destination, "没有权限修改，请检查文件夹权限"))) {
                return 11;
            }
        }
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(leftovers(dir / "locked").empty());
}

TEST(FileCopy, TemporaryCopyIsRemovedWhenCopyingFails) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "src" / "a.txt", "a");
    // A socket cannot be copied; the half-made copy must go.
    ASSERT_EQ(test::runProcess({"/usr/bin/python3", "-c",
                                "import socket,sys; s=socket.socket(socket.AF_UNIX); "
                                "s.bind(sys.argv[1])",
                                (dir / "src" / "sock").native()})
                  .status,
              0);
    auto error =
        copyErrorOf([&] { FileCopy::copy(dir / "src", dir / "dest", *gate, realFiles()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CopyError::Kind::failed);
    EXPECT_FALSE(fs::exists(dir / "dest"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace velto::core
