#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::TempDir;
using velto::test::writeFile;

void expectLink(const fs::path& path) {
    try {
        PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), path);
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
    for (const fs::path& path :
         {temp / "a", temp / "a" / "file", temp / "a" / "missing" / "x",
          temp / "a" / "file" / "below" / "a-file", fs::path("/"), temp / "a" / "." / "file"}) {
        EXPECT_NO_THROW(PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), path)) << path;
    }
}

TEST(PathGuard, FileWithoutReadPermissionPasses) {
    TempDir temp;
    fs::path file = temp / "secret";
    velto::test::writeFile(file, "x");
    ::chmod(file.c_str(), 0);
    int status = velto::test::runUnprivileged([&] {
        try {
            PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), file);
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
            PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), asked);
            return 1;
        } catch (const StorageError& error) {
            return error == StorageError::io(asked.string(), EACCES) ? 0 : 2;
        }
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

// "lib/link/../secret" names, for the kernel, the folder above the link's target; as text
// it is "lib/secret". Neither may be acted on.
TEST(PathGuard, ParentComponentsAreRefusedNotResolvedAsText) {
    TempDir temp;
    const fs::path lib = temp / "lib";
    fs::create_directories(lib / "deep" / "inner");
    fs::create_symlink(lib / "deep" / "inner", lib / "link");
    FileSystem& files = *velto::test::realFileSystem();
    const fs::path dotted[] = {lib / "link" / ".." / "secret", lib / "deep" / ".." / "secret",
                               lib / ".." / "lib" / "deep", lib / "deep" / "inner" / ".."};
    for (const fs::path& path : dotted) {
        SCOPED_TRACE(path);
        try {
            PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), path);
            ADD_FAILURE() << "passed";
        } catch (const StorageError& error) {
            EXPECT_EQ(error, StorageError::invalidRelativePath(path.string()));
        }
        EXPECT_THROW(systemPath(path), StorageError);
        EXPECT_EQ(openNoSymlinks(files, path, O_PATH | O_CLOEXEC), -EXDEV);
        EXPECT_EQ(DirectoryHandle::openParent(files, path).error(), -EXDEV);
        EXPECT_EQ(DirectoryHandle::open(files, path).error(), -EXDEV);
    }
    const fs::path named = lib / "link" / ".." / "secret";
    EXPECT_THROW(AtomicFile(StorageEnvironment::system(velto::test::realFileSystem()))
                     .write("x", named, Durability::visible),
                 StorageError);
    EXPECT_THROW(Directories(StorageEnvironment::system(velto::test::realFileSystem()))
                     .create(lib / "link" / ".." / "made"),
                 StorageError);
    EXPECT_FALSE(fs::exists(lib / "secret"));
    EXPECT_FALSE(fs::exists(lib / "deep" / "secret"));
    EXPECT_FALSE(fs::exists(lib / "made"));
    EXPECT_FALSE(fs::exists(lib / "deep" / "made"));
    EXPECT_TRUE(hasParentComponent("/a/../b"));
    EXPECT_TRUE(hasParentComponent(".."));
    EXPECT_FALSE(hasParentComponent("/a/..b/b.."));
}

TEST(PathGuard, LinksAboveATrustedRootAreFollowedLinksBelowAreNot) {
    TempDir temp;
    const auto& files = velto::test::realFileSystem();
    fs::create_directories(temp / "real" / "Library" / "notes");
    fs::create_directories(temp / "other" / "Library" / "notes");
    fs::create_symlink(temp / "real", temp / "home");  // like a linked home folder
    const fs::path library = temp / "home" / "Library";
    fs::create_symlink(temp / "real" / "Library" / "notes", library / "planted");

    expectLink(library / "notes" / "a.md");  // not trusted yet: the link above counts
    auto root = PathGuard::openRoot(files, library);
    EXPECT_EQ(root->spelled(), library.native());
    EXPECT_EQ(root->real(), fs::canonical(library).native());
    EXPECT_NO_THROW(
        PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), library / "notes" / "a.md"));
    EXPECT_NO_THROW(PathGuard::requireNoSymlinks(*velto::test::realFileSystem(), library));
    EXPECT_NO_THROW(PathGuard::requireNoSymlinks(*velto::test::realFileSystem(),
                                                 fs::canonical(library) / "notes"));
    expectLink(library / "planted" / "a.md");
    expectLink(library / "planted");
    auto base = PathGuard::trustedBase((library / "notes").native());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->root, root);
    EXPECT_EQ(base->relative, "notes");
    EXPECT_EQ(PathGuard::realSpelling((library / "notes").native()),
              (fs::canonical(library) / "notes").native());

    // The root was resolved when it was opened: turning the link above elsewhere later
    // does not move the writes.
    fs::remove(temp / "home");
    fs::create_symlink(temp / "other", temp / "home");
    AtomicFile(StorageEnvironment::system(velto::test::realFileSystem()))
        .write("x", library / "notes" / "a.md", Durability::visible);
    EXPECT_TRUE(fs::exists(temp / "real" / "Library" / "notes" / "a.md"));
    EXPECT_FALSE(fs::exists(temp / "other" / "Library" / "notes" / "a.md"));

    // Dropping the last handle forgets the root and closes its descriptor.
    const int fd = root->fd();
    root.reset();
    base.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    expectLink(library / "notes" / "a.md");
    EXPECT_FALSE(PathGuard::trustedBase((library / "notes").native()));
}

TEST(PathGuard, ARootThatIsItselfALinkAndPinnedRoots) {
    TempDir temp;
    const auto& files = velto::test::realFileSystem();
    fs::create_directories(temp / "real" / "notes");
    fs::create_symlink(temp / "real", temp / "opened");  // a library opened through a link
    const fs::path real = fs::canonical(temp / "real");

    PathGuard::trustRoot(files, temp / "opened");
    PathGuard::trustRoot(files, temp / "opened");  // once is enough
    EXPECT_NO_THROW(PathGuard::requireNoSymlinks(*velto::test::realFileSystem(),
                                                 temp / "opened" / "notes" / "a.md"));
    // Forgetting by the other spelling drops it.
    PathGuard::forgetRoot(real);
    expectLink(temp / "opened" / "notes" / "a.md");

    // A ".." above a root is the kernel's to resolve; the root is known by where it led.
    auto dotted = PathGuard::openRoot(files, temp / "opened" / ".." / "real");
    EXPECT_EQ(dotted->real(), real.native());
    EXPECT_EQ(dotted->spelled(), real.native());
    EXPECT_THROW(PathGuard::openRoot(files, temp / "missing"), StorageError);

    // The nearest existing folder, with the rest to be made beneath it.
    auto nearest = PathGuard::openNearestRoot(files, temp / "opened" / "new" / "deeper");
    EXPECT_EQ(nearest.root->real(), real.native());
    EXPECT_EQ(nearest.relative, "new/deeper");
    EXPECT_THROW(PathGuard::openNearestRoot(files, temp / "opened" / "new" / ".." / "x"),
                 StorageError);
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
        {"/nonexistent-volume/.Trash/1000/files/item", 1000, false},
        {"/nonexistent-volume/.Trash/files/item", 1000, false},
        {"/nonexistent-volume/.Trash-1000/item", 1000, false},
        {"/", 0, false},
        {"relative/files/item", 0, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(PathGuard::validateTrashReceipt(c.location, roots, c.uid,
                                                            *velto::test::realFileSystem()))
                << c.location;
        } else {
            try {
                PathGuard::validateTrashReceipt(c.location, roots, c.uid,
                                                *velto::test::realFileSystem());
                ADD_FAILURE() << "accepted " << c.location;
            } catch (const StorageError& error) {
                EXPECT_EQ(error, StorageError::invalidTrashReceipt(c.location));
            }
        }
    }
    // Canonically equivalent spellings of a root are one root.
    EXPECT_NO_THROW(PathGuard::validateTrashReceipt("/h/caf\xC3\xA9/Trash/files/x",
                                                    {"/h/cafe\xCC\x81/Trash/"}, 0,
                                                    *velto::test::realFileSystem()));
}

// Anyone who can write in a library can make a ".Trash-<uid>/files" there; only the one at
// the top of the volume is a trash.
TEST(PathGuard, VolumeTrashesCountOnlyAtTheTopOfTheirVolume) {
    TempDir temp;
    const uint32_t uid = 1000;
    fs::create_directories(temp / "lib" / ".Trash-1000" / "files");
    fs::create_directories(temp / "lib" / ".Trash" / "1000" / "files");
    writeFile(temp / "lib" / ".Trash-1000" / "files" / "item", "x");
    writeFile(temp / "lib" / ".Trash" / "1000" / "files" / "item", "x");
    for (const fs::path& location : {temp / "lib" / ".Trash-1000" / "files" / "item",
                                     temp / "lib" / ".Trash" / "1000" / "files" / "item"}) {
        EXPECT_THROW(
            PathGuard::validateTrashReceipt(location, {}, uid, *velto::test::realFileSystem()),
            StorageError)
            << location;
    }
    auto top = volumeTop(*velto::test::realFileSystem(), temp / "lib");
    ASSERT_TRUE(top);
    EXPECT_NE(*top, (temp / "lib").native());
}

// A volume of its own, mounted in a private mount namespace of a child process.
TEST(PathGuard, VolumeTrashAtTheTopOfAMountedVolumePasses) {
    TempDir temp;
    fs::create_directories(temp / "volume");
    const fs::path volume = temp / "volume";
    const int status = velto::test::runInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        FileSystem& files = *velto::test::realFileSystem();
        std::error_code error;
        fs::create_directories(volume / ".Trash-1000" / "files", error);
        fs::create_directories(volume / ".Trash" / "1000" / "files", error);
        fs::create_directories(volume / "sub" / ".Trash-1000" / "files", error);
        if (error) return 2;
        auto top = volumeTop(files, volume / "sub" / ".Trash-1000" / "files");
        if (!top || *top != volume.native()) return 3;
        auto accepted = [&](const fs::path& location, uint32_t uid) {
            try {
                PathGuard::validateTrashReceipt(location, {}, uid, files);
                return true;
            } catch (const StorageError&) {
                return false;
            }
        };
        if (!accepted(volume / ".Trash-1000" / "files" / "item", 1000)) return 4;
        if (!accepted(volume / ".Trash" / "1000" / "files" / "item", 1000)) return 5;
        if (accepted(volume / ".Trash-1000" / "files" / "item", 1001)) return 6;
        if (accepted(volume / "sub" / ".Trash-1000" / "files" / "item", 1000)) return 7;
        if (accepted(volume / ".Trash-1000" / "item", 1000)) return 8;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot mount a volume in a private namespace";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::storage

namespace velto::storage {
namespace {}  // namespace
}  // namespace velto::storage
