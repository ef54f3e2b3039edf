#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unordered_set>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;

bool isKey(const std::string& key) {
    return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(LibraryRoot, LinkAndDirectSpellingResolveToOneRoot) {
    velto::test::TempDir temp;
    fs::path real = fs::canonical(temp.path()) / "Library";
    fs::create_directories(real / "sub");
    fs::create_symlink(real, temp / "link");

    LibraryRoot direct = LibraryRoot::resolve(*velto::test::realFileSystem(), real);
    LibraryRoot viaLink = LibraryRoot::resolve(*velto::test::realFileSystem(), temp / "link");
    LibraryRoot dotted =
        LibraryRoot::resolve(*velto::test::realFileSystem(), real / "sub" / ".." / ".");
    EXPECT_EQ(direct, viaLink);
    EXPECT_EQ(direct, dotted);
    EXPECT_EQ(direct.storageKey(), viaLink.storageKey());
    EXPECT_EQ(viaLink.url(), real);
    EXPECT_EQ(direct.path().string(), real.string());
    EXPECT_NE(LibraryRoot::spellingKey(temp / "link"), direct.storageKey());
    EXPECT_EQ(LibraryRoot::spellingKey(real), direct.storageKey());
    EXPECT_TRUE(isKey(direct.storageKey()));
}

// The guard's refusal, or nothing when it lets the path pass.
std::optional<StorageError::Kind> guardFailure(const fs::path& path) {
    try {
        PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), path);
    } catch (const StorageError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(LibraryRoot, AnOpenedLibraryIsATrustedRootWhileItsValueLives) {
    velto::test::TempDir temp;
    const auto& files = velto::test::realFileSystem();
    fs::create_directories(temp / "real" / "Library" / "notes");
    fs::create_symlink(temp / "real", temp / "home");  // a linked home folder
    fs::create_symlink(temp / "real" / "Library" / "notes", temp / "real" / "Library" / "planted");
    const fs::path library = temp / "home" / "Library";

    EXPECT_EQ(guardFailure(library / "notes" / "a.md"), StorageError::Kind::symbolicLink);
    {
        std::optional<LibraryRoot> copy;
        {
            LibraryRoot root = LibraryRoot::open(files, library);
            EXPECT_EQ(root.url(), fs::canonical(library));
            EXPECT_EQ(root, LibraryRoot::resolve(*velto::test::realFileSystem(), library));
            ASSERT_TRUE(root.trusted());
            copy = root;
        }
        EXPECT_EQ(guardFailure(library / "notes" / "a.md"), std::nullopt);
        EXPECT_EQ(guardFailure(library / "planted" / "a.md"), StorageError::Kind::symbolicLink);
        AtomicFile(StorageEnvironment::system(velto::test::realFileSystem()))
            .write("x", library / "notes" / "a.md", Durability::visible);
        EXPECT_EQ(velto::test::readFile(temp / "real" / "Library" / "notes" / "a.md"), "x");
    }
    EXPECT_EQ(guardFailure(library / "notes" / "a.md"), StorageError::Kind::symbolicLink);
    EXPECT_THROW(LibraryRoot::open(files, temp / "missing"), StorageError);

    // A library folder opened through a link of its own name: folders are made in it.
    fs::create_directory_symlink(temp / "real" / "Library", temp / "opened");
    {
        LibraryRoot root = LibraryRoot::open(files, temp / "opened");
        Directories(StorageEnvironment::system(velto::test::realFileSystem()))
            .create(temp / "opened" / "New" / "inner");
        EXPECT_TRUE(fs::is_directory(temp / "real" / "Library" / "New" / "inner"));
        EXPECT_EQ(guardFailure(temp / "opened" / "planted"), StorageError::Kind::symbolicLink);
    }
    EXPECT_FALSE(LibraryRoot::resolve(*velto::test::realFileSystem(), library).trusted());
}

TEST(LibraryRoot, KeyIsTheStartOfTheSha256OfThePath) {
    EXPECT_EQ(LibraryRoot::key("/Users/a/Library"),
              ContentHash::sha256(std::string_view("/Users/a/Library")).substr(0, 16));
    for (const char* path : {"/", "/a", "/home/user/笔记", "/x y/z"}) {
        EXPECT_TRUE(isKey(LibraryRoot::spellingKey(path))) << path;
    }
    // Canonically equivalent spellings are one root and share their storage.
    EXPECT_EQ(LibraryRoot::spellingKey("/lib/caf\xC3\xA9"),
              LibraryRoot::spellingKey("/lib/cafe\xCC\x81"));
}

TEST(LibraryRoot, MissingPartsAreKeptAsWritten) {
    velto::test::TempDir temp;
    fs::path real = fs::canonical(temp.path());
    LibraryRoot root = LibraryRoot::resolve(*velto::test::realFileSystem(), temp / "not" / "there");
    EXPECT_EQ(root.url(), real / "not" / "there");
}

TEST(LibraryRoot, EqualPathsWithDifferentUrlsAreEqual) {
    auto a = LibraryRoot::recordedMoveRoot("/lib/x/");
    auto b = LibraryRoot::recordedMoveRoot("/lib/x");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->url(), b->url());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->hash(), b->hash());
    std::unordered_set<LibraryRoot> set{*a};
    EXPECT_TRUE(set.contains(*b));
}

TEST(LibraryRoot, RecordedMoveRootAcceptsOnlyPlainAbsolutePaths) {
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"/Users/a/Library", true},
        {"/Users/a/Library/", true},
        {"/", true},
        {"Users/a", false},
        {"", false},
        {"/a/./b", false},
        {"/a/../b", false},
        {"/a//b", false},
        {"/a/b//", false},
        {std::string("/a\0b", 4), false},
        {"file:///a", false},
        {"https://example.com/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LibraryRoot::recordedMoveRoot(c.text).has_value(), c.accepted) << c.text;
    }
    auto root = LibraryRoot::recordedMoveRoot("/Users/a/Library/");
    EXPECT_EQ(root->url(), "/Users/a/Library/");
    EXPECT_EQ(root->path().string(), "/Users/a/Library");
    EXPECT_EQ(root->storageKey(), LibraryRoot::key("/Users/a/Library"));
}

TEST(LibraryRoot, RelativeAndUrl) {
    auto root = *LibraryRoot::recordedMoveRoot("/lib");
    EXPECT_EQ(root.relative("/lib"), RelativePath::root());
    EXPECT_EQ(root.relative("/lib/a/b")->string(), "a/b");
    EXPECT_FALSE(root.relative("/library/a"));
    EXPECT_EQ(root.url(RelativePath::root()), "/lib");
    EXPECT_EQ(root.url(RelativePath("a/b")), "/lib/a/b");
}

}  // namespace
}  // namespace velto::storage
