#include "VeltoCore/Index/FileEventSnapshot.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::snapshottests {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class FileEventSnapshotTest : public ::testing::Test {
protected:
    FileEventSnapshotTest() {
        fs::create_directories(library / "A/B");
        write(library / "A/note.md");
        fs::create_directories(store);
        fs::create_directories(libraries);
    }

    FileEventSnapshot take(const FileEventSnapshot* previous = nullptr) {
        return FileEventSnapshot(*test::realFileSystem(), library, {store, libraries}, previous);
    }

    std::vector<std::string> paths(const FileEventSnapshot& snapshot) {
        std::vector<std::string> out;
        for (const auto& [path, stamp] : snapshot.entries())
            out.push_back(path);
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir dir;
    fs::path library = dir.path() / "lib";
    fs::path store = dir.path() / "pkg/bubbles";
    fs::path libraries = dir.path() / "pkg/libraries";
};

TEST_F(FileEventSnapshotTest, UnchangedGivesNothing) {
    FileEventSnapshot first = take();
    FileEventSnapshot second = take(&first);
    EXPECT_TRUE(second.changes(first).empty());
    EXPECT_EQ(first, second);
}

TEST_F(FileEventSnapshotTest, CreatedModifiedAndRemovedItems) {
    FileEventSnapshot first = take();
    write(library / "A/B/new.txt");
    FileEventSnapshot second = take();
    auto created = second.changes(first);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].url, library / "A/B/new.txt");
    EXPECT_FALSE(created[0].isDirectory);
    EXPECT_TRUE(created[0].directoryStructureChanged);
    EXPECT_FALSE(created[0].requiresFullScan);

    write(library / "A/B/new.txt", "a longer text");
    FileEventSnapshot third = take();
    auto modified = third.changes(second);
    ASSERT_EQ(modified.size(), 1u);
    EXPECT_EQ(modified[0].url, library / "A/B/new.txt");

    fs::remove_all(library / "A/B");
    FileEventSnapshot fourth = take();
    auto removed = fourth.changes(third);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].url, library / "A/B");
    EXPECT_TRUE(removed[0].isDirectory);
    EXPECT_EQ(removed[1].url, library / "A/B/new.txt");
}

TEST_F(FileEventSnapshotTest, RemovedRootAsksForAFullScan) {
    FileEventSnapshot first = take();
    fs::remove_all(library);
    FileEventSnapshot second = take();
    auto events = second.changes(first);
    ASSERT_EQ(events.size(), 4u);  // the root, A, A/B, A/note.md
    EXPECT_EQ(events[0].url, library);
    EXPECT_TRUE(events[0].requiresFullScan);
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_FALSE(events[i].requiresFullScan);
}

TEST_F(FileEventSnapshotTest, HiddenItemsAndLinksAreLeftOut) {
    write(library / "A/.hidden/x.txt");
    write(library / "A/.DS_Store");
    write(library / "A/.velto-id");
    write(library / "A/.bubble/meta.json");
    const fs::path outside = dir.path() / "outside";
    write(outside / "secret.txt");
    fs::create_directory_symlink(outside, library / "A/link");
    fs::create_symlink(outside / "secret.txt", library / "A/file-link");
    EXPECT_EQ(paths(take()),
              (std::vector<std::string>{
                  library.native(), (library / "A").native(), (library / "A/.bubble").native(),
                  (library / "A/.bubble/meta.json").native(), (library / "A/.velto-id").native(),
                  (library / "A/B").native(), (library / "A/note.md").native()}));
}

TEST_F(FileEventSnapshotTest, InternalStoreHoldsOnlyWhatTheIndexReads) {
    const fs::path bubble = store / "6f1e3c1a-1b2c-4d5e-8f90-0a1b2c3d4e5f";
    write(bubble / "meta.json");
    write(bubble / "skill.md");
    write(bubble / "origin.json");
    write(bubble / "picture.png");
    write(bubble / "history/c.json");
    write(store / "not-a-uuid/meta.json");
    write(libraries / "k/library.json");
    write(libraries / "k/references.json");
    write(libraries / "k/journal/r.json");
    write(libraries / "k/diagnostics/d.json");
    fs::create_directories(libraries / "k/empty");
    fs::create_directories(dir.path() / "pkg/执行/job");
    write(dir.path() / "pkg/执行/job/out.bin");
    FileEventSnapshot snapshot(*test::realFileSystem(), library,
                               {store, libraries, dir.path() / "pkg/执行"});
    std::vector<std::string> all = paths(snapshot);
    std::vector<std::string> internal;
    for (const std::string& path : all) {
        if (path.rfind(library.native(), 0) != 0) internal.push_back(path);
    }
    EXPECT_EQ(internal,
              (std::vector<std::string>{
                  (bubble / "meta.json").native(), (bubble / "skill.md").native(),
                  (libraries / "k/library.json").native(), (dir.path() / "pkg/执行").native(),
                  (dir.path() / "pkg/执行/job").native(),
                  (dir.path() / "pkg/执行/job/out.bin").native()}));
}

TEST_F(FileEventSnapshotTest, MissingFoldersAreEmpty) {
    FileEventSnapshot snapshot(*test::realFileSystem(), dir.path() / "none",
                               {dir.path() / "nothing"});
    EXPECT_TRUE(snapshot.entries().empty());
}

TEST_F(FileEventSnapshotTest, UnreadableFolderKeepsWhatWasBelowIt) {
    write(library / "A/B/kept.txt");
    FileEventSnapshot first = take();
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((library / "A/B").c_str(), 0);
    const int status = test::runUnprivileged([&]() -> int {
        FileEventSnapshot second = take(&first);
        if (!second.changes(first).empty()) return 11;
        if (second.unreadable().size() != 1 ||
            second.unreadable()[0].path != (library / "A/B").native()) {
            return 12;
        }
        return 0;
    });
    ::chmod((library / "A/B").c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
}

TEST_F(FileEventSnapshotTest, UnreadableRootFails) {
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(library.c_str(), 0);
    const int status = test::runUnprivileged([&]() -> int {
        try {
            take();
            return 11;
        } catch (const LibraryError& error) {
            return error.kind() == LibraryError::Kind::unreadable ? 0 : 12;
        }
    });
    ::chmod(library.c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::core::snapshottests
