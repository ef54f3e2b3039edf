#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Paths/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::TempDir;

void expectLink(const fs::path& path) {
    try {
        PathGuard::requireNoSymlinks(path);
        ADD_FAILURE() << "passed " << path;
    } catch (const StorageError& error) {
        EXPECT_EQ(error, StorageError::symbolicLink(path.string()));
    }
}

TEST(PathGuard, RefusesALinkAnywhereOnThePath) {
    TempDir temp;
    fs::create_directories(temp / "real" / "sub");
    velto::test::writeFile(temp / "real" / "file", "x");
    fs::create_symlink(temp / "real", temp / "folderLink");
    fs::create_symlink(temp / "real" / "file", temp / "fileLink");
    fs::create_symlink(temp / "nowhere", temp / "dangling");

    expectLink(temp / "folderLink" / "file");
    expectLink(temp / "folderLink" / "missing" / "deeper");  // final item does not exist
    expectLink(temp / "fileLink");
    expectLink(temp / "dangling");
    expectLink(temp / "folderLink");
}

TEST(PathGuard, PassesPlainAndMissingPaths) {
    TempDir temp;
    fs::create_directories(temp / "a");
    velto::test::writeFile(temp / "a" / "file", "x");
    for (const fs::path& path : {temp / "a", temp / "a" / "file", temp / "a" / "missing" / "x",
                                 temp / "a" / "file" / "below" / "a-file", fs::path("/"),
                                 temp / "a" / "." / ".." / "a" / "file"}) {
        EXPECT_NO_THROW(PathGuard::requireNoSymlinks(path)) << path;
    }
}

TEST(PathGuard, FileWithoutReadPermissionPasses) {
    TempDir temp;
    fs::path file = temp / "secret";
    velto::test::writeFile(file, "x");
    ::chmod(file.c_str(), 0);
    int status = velto::test::runUnprivileged([&] {
        try {
            PathGuard::requireNoSymlinks(file);
            return 0;
        } catch (...) {
            return 1;
        }
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(PathGuard, FolderWithoutSearchPermissionIsAnIoError) {
    TempDir temp;
    fs::create_directories(temp / "closed" / "inner");
    ::chmod((temp / "closed").c_str(), 0);
    fs::path asked = temp / "closed" / "inner" / "x";
    int status = velto::test::runUnprivileged([&] {
        try {
            PathGuard::requireNoSymlinks(asked);
            return 1;
        } catch (const StorageError& error) {
            return error == StorageError::io(asked.string(), EACCES) ? 0 : 2;
        }
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(PathGuard, LinksAboveATrustedRootAreFollowedLinksBelowAreNot) {
    TempDir temp;
    fs::create_directories(temp / "real" / "Library" / "notes");
    fs::create_symlink(temp / "real", temp / "home");  // like a linked home folder
    fs::path library = temp / "home" / "Library";
    fs::create_symlink(temp / "real" / "Library" / "notes", library / "planted");

    expectLink(library / "notes" / "a.md");  // not trusted yet: the link above counts
    PathGuard::trustRoot(library);
    EXPECT_NO_THROW(PathGuard::requireNoSymlinks(library / "notes" / "a.md"));
    EXPECT_NO_THROW(PathGuard::requireNoSymlinks(library));
    expectLink(library / "planted" / "a.md");
    expectLink(library / "planted");
    auto base = PathGuard::trustedBase((library / "notes").string());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->realRoot, fs::canonical(library).string());
    EXPECT_EQ(base->relative, "notes");
    PathGuard::forgetRoot(library);
    expectLink(library / "notes" / "a.md");
    EXPECT_FALSE(PathGuard::trustedBase((library / "notes").string()));
}

TEST(PathGuard, TrashReceipts) {
    const std::vector<fs::path> roots{"/home/u/.local/share/Trash"};
    struct Case {
        std::string location;
        uint32_t uid;
        bool valid;
    } cases[] = {
        {"/home/u/.local/share/Trash/files/item", 1000, true},
        {"/home/u/.local/share/Trash/files/item.2", 0, true},
        {"/home/u/.local/share/Trash/files/sub/item", 1000, false},
        {"/home/u/.local/share/Trash/item", 1000, false},
        {"/home/u/.local/share/Trash/info/item.trashinfo", 1000, false},
        {"/home/u/.local/share/Trash/files/../files/item", 1000, false},
        {"/home/u/.local/share/Trash/files/./item", 1000, true},
        {"/media/disk/.Trash/1000/files/item", 1000, true},
        {"/media/disk/.Trash/1000/files/item", 1001, false},
        {"/media/disk/.Trash-1000/files/item", 1000, true},
        {"/media/disk/.Trash-1000/files/item", 1001, false},
        {"/media/disk/.Trash/files/item", 1000, false},
        {"/media/disk/.Trash-1000/item", 1000, false},
        {"/.Trash-0/files/item", 0, true},
        {"/", 0, false},
        {"relative/files/item", 0, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(PathGuard::validateTrashReceipt(c.location, roots, c.uid))
                << c.location;
        } else {
            try {
                PathGuard::validateTrashReceipt(c.location, roots, c.uid);
                ADD_FAILURE() << "accepted " << c.location;
            } catch (const StorageError& error) {
                EXPECT_EQ(error, StorageError::invalidTrashReceipt(c.location));
            }
        }
    }
    // Canonically equivalent spellings of a root are one root.
    EXPECT_NO_THROW(PathGuard::validateTrashReceipt("/h/caf\xC3\xA9/Trash/files/x",
                                                    {"/h/cafe\xCC\x81/Trash/"}, 0));
}

}  // namespace
}  // namespace velto::storage
