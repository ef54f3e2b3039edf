#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::realFileSystem;
using velto::test::storageErrorOf;
using velto::test::TempDir;
using velto::test::writeFile;

TEST(FileIdentity, SameItemFollowsIdentityNotNames) {
    TempDir temp;
    writeFile(temp / "a", "x");
    fs::create_hard_link(temp / "a", temp / "hard");
    fs::copy_file(temp / "a", temp / "copy");
    EXPECT_TRUE(FileIdentity::sameItem(*realFileSystem(), temp / "a", temp / "hard"));
    EXPECT_FALSE(FileIdentity::sameItem(*realFileSystem(), temp / "a", temp / "copy"));
    EXPECT_FALSE(FileIdentity::sameItem(*realFileSystem(), temp / "missing1", temp / "missing2"));
    EXPECT_TRUE(FileIdentity::sameItem(*realFileSystem(), temp / "a", temp / "." / "a"));
    // A link is compared as itself, never followed.
    fs::create_symlink(temp / "a", temp / "link");
    EXPECT_FALSE(FileIdentity::sameItem(*realFileSystem(), temp / "a", temp / "link"));
    EXPECT_TRUE(FileIdentity::sameItem(*realFileSystem(), temp / "link", temp / "link"));
}

TEST(FileIdentity, BirthTimeTakesPartInEquality) {
    FileIdentity a{7, 42, 100, 5};
    FileIdentity b = a;
    b.birthNanoseconds = 6;
    EXPECT_NE(a, b);
    b = a;
    b.birthSeconds = 101;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (FileIdentity{7, 42, 100, 5}));
    EXPECT_EQ(a.hash(), (FileIdentity{7, 42, 100, 5}).hash());
}

TEST(FileIdentity, ReadsStatusWithoutFollowingLinks) {
    TempDir temp;
    writeFile(temp / "a", "hello");
    fs::create_symlink(temp / "a", temp / "link");
    fs::create_symlink(temp / "gone", temp / "dangling");

    FileStatus status = FileIdentity::stat(*realFileSystem(), temp / "a");
    EXPECT_TRUE(status.isRegular());
    EXPECT_EQ(status.size, 5);
    struct stat plain {};
    ASSERT_EQ(::lstat((temp / "a").c_str(), &plain), 0);
    FileIdentity id = FileIdentity::read(*realFileSystem(), temp / "a");
    EXPECT_EQ(id.device, static_cast<uint64_t>(plain.st_dev));
    EXPECT_EQ(id.inode, static_cast<uint64_t>(plain.st_ino));
    // ext4, tmpfs and btrfs keep birth times; where none is kept both fields are 0.
    EXPECT_GE(id.birthSeconds, 0);

    for (const fs::path& link : {temp / "link", temp / "dangling"}) {
        EXPECT_EQ(storageErrorOf([&] { FileIdentity::stat(*realFileSystem(), link); }),
                  StorageError::symbolicLink(link.string()));
        EXPECT_THROW(FileIdentity::read(*realFileSystem(), link), StorageError);
    }
    EXPECT_TRUE(FileIdentity::exists(*realFileSystem(), temp / "dangling"));
    EXPECT_TRUE(FileIdentity::exists(*realFileSystem(), temp / "a"));
    EXPECT_FALSE(FileIdentity::exists(*realFileSystem(), temp / "missing"));
    try {
        FileIdentity::stat(*realFileSystem(), temp / "missing");
        ADD_FAILURE();
    } catch (const StorageError& e) {
        EXPECT_EQ(e, StorageError::io((temp / "missing").string(), ENOENT));
    }
}

TEST(FileIdentity, AncestorStopsAtTheFirstExistingItem) {
    TempDir temp;
    fs::create_directories(temp / "dir");
    writeFile(temp / "dir" / "file", "x");
    auto found = FileIdentity::ancestor(*realFileSystem(), temp / "dir" / "a" / "b" / "c");
    EXPECT_EQ(found.url, temp / "dir");
    EXPECT_TRUE(found.status.isDirectory());

    found = FileIdentity::ancestor(*realFileSystem(), temp / "dir" / "file" / "x" / "y");
    EXPECT_EQ(found.url, temp / "dir" / "file");
    EXPECT_TRUE(found.status.isRegular());

    found = FileIdentity::ancestor(*realFileSystem(), temp / "dir" / "file");
    EXPECT_EQ(found.url, temp / "dir" / "file");

    fs::create_symlink(temp / "dir", temp / "link");
    EXPECT_THROW(FileIdentity::ancestor(*realFileSystem(), temp / "link" / "x"), StorageError);

    struct stat plain {};
    ASSERT_EQ(::stat(temp.path().c_str(), &plain), 0);
    EXPECT_EQ(FileIdentity::deviceContaining(*realFileSystem(), temp / "not" / "yet"),
              static_cast<uint64_t>(plain.st_dev));
}

TEST(FileIdentity, JsonRoundTrip) {
    FileIdentity id{0xFFFF'FFFF'0000'0001ULL, 123456789012ULL, 1700000000, 999999999};
    EXPECT_EQ(id.encode(),
              R"({"device":18446744069414584321,"inode":123456789012,"birthSeconds":1700000000,)"
              R"("birthNanoseconds":999999999})");
    EXPECT_EQ(FileIdentity::decode(id.encode()), id);
    EXPECT_EQ(
        FileIdentity::decode(R"({"birthNanoseconds":0,"birthSeconds":0,"inode":1,"device":2})"),
        (FileIdentity{2, 1, 0, 0}));
    for (const char* bad : {
             R"({"device":1,"inode":2,"birthSeconds":3})",
             R"({"device":1,"inode":2,"birthSeconds":3,"birthNanoseconds":"4"})",
             R"({"device":1.5,"inode":2,"birthSeconds":3,"birthNanoseconds":4})",
             R"({"device":-1,"inode":2,"birthSeconds":3,"birthNanoseconds":4})",
             R"([1,2,3,4])",
             R"({"device":1,)",
         }) {
        EXPECT_FALSE(FileIdentity::decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace velto::storage
